"""Build-time metadata provider: the project's run-time dependencies are the
pyarrow requirement of [build-system].requires. The module links the Arrow and
Parquet libraries of the pyarrow it was built against, so it runs only with a
pyarrow of that same range, written once, where the build needs it."""

import tomllib
from pathlib import Path


def dynamic_metadata(settings, project):
    # Build hooks run in the root of the source tree.
    with Path("pyproject.toml").open("rb") as file:
        requires = tomllib.load(file)["build-system"]["requires"]
    return {"dependencies": [r for r in requires if r.startswith("pyarrow")]}
