"""The examples in the README and the reference pages run as written."""

import doctest
import pathlib
import re

import _sondrel_core
import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCUMENTS = ["README.md", "docs/rolling.md", "docs/live_streams.md", "docs/module.md"]


@pytest.mark.parametrize("name", DOCUMENTS)
def test_examples_run_as_written(name):
    path = ROOT / name
    blocks = re.findall(r"```python\n(.*?)```", path.read_text(), flags=re.DOTALL)
    assert blocks
    _sondrel_core.reset_all_fifos()
    test = doctest.DocTestParser().get_doctest("".join(blocks), {}, name, str(path), 0)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    runner.run(test)
    _sondrel_core.reset_all_fifos()
    assert runner.failures == 0
    assert runner.tries > 3
