import importlib
import inspect

import pytest

import vovovivi

FUNCTIONS = ["devaz_arerod", "test_linear_performance"]


def test_version_and_all():
    assert vovovivi.__version__ == "0.2.25"
    assert vovovivi.__all__ == FUNCTIONS + ["__version__"]
    assert vovovivi.__doc__ == ""


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_are_builtins_with_signatures(name):
    function = getattr(vovovivi, name)
    assert inspect.isbuiltin(function)
    assert function.__name__ == name
    assert str(inspect.signature(function)) == "()"


def test_fixed_answers():
    assert vovovivi.devaz_arerod() == "Hello from VovoviVI!"
    assert vovovivi.test_linear_performance() == "Linear performance: O(n) scaling confirmed"


@pytest.mark.parametrize("name", FUNCTIONS)
def test_arguments_are_refused(name):
    with pytest.raises(TypeError):
        getattr(vovovivi, name)(1)
    with pytest.raises(TypeError):
        getattr(vovovivi, name)(x=1)


def test_reimport_and_reload_give_the_same_module():
    again = importlib.import_module("vovovivi")
    assert again is vovovivi
    reloaded = importlib.reload(vovovivi)
    assert reloaded is vovovivi
    assert reloaded.__all__ == FUNCTIONS + ["__version__"]
