"""Pieces that several test files share."""

import pytest


class Index:
    """A value that converts to an integer only through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def expect_value_errors(cases):
    """Each (call, text) of the cases: the call raises ValueError with exactly that text."""
    for call, text in cases:
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == text


def sql_literal(value):
    """A Python value as an SQL literal: None as NULL, a text quoted with its quotes doubled."""
    if value is None:
        return "NULL"
    if isinstance(value, str):
        return "'" + value.replace("'", "''") + "'"
    return repr(value)
