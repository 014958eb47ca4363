"""The examples in README.md run as written."""

import doctest
import pathlib
import re

import _sondrel_core

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def test_readme_examples():
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), flags=re.DOTALL)
    assert blocks
    _sondrel_core.reset_all_fifos()
    test = doctest.DocTestParser().get_doctest("".join(blocks), {}, "README", str(README), 0)
    runner = doctest.DocTestRunner()
    runner.run(test)
    _sondrel_core.reset_all_fifos()
    assert runner.failures == 0
    assert runner.tries > 10
