"""The package's metadata: one version with the library, the MIT licence."""

import importlib.metadata
import re

import pytest
from conftest import BUILD

import ternlink


def test_the_version_is_the_librarys():
    header = (BUILD / "include" / "ternlink_version.h").read_text()
    assert re.search(r'#define TERNLINK_VERSION_STRING "([^"]+)"', header).group(1) == ternlink.__version__


def test_the_installed_metadata():
    dist = importlib.metadata.distribution("ternlink")
    if dist.version == "0.0.0":
        pytest.skip("run from the source tree: the package is not installed")
    assert dist.version == ternlink.__version__
    assert dist.metadata["License"] == "MIT"
    assert "License :: OSI Approved :: MIT License" in dist.metadata.get_all("Classifier")
