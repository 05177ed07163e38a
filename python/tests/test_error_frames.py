"""The shared error-frame vectors: the package maps every report as the tool does."""

from conftest import REPO

from ternlink.error_frames import describe, socketcan_error

VECTORS = REPO / "tests" / "vectors" / "error_frames.txt"


def _rows():
    for line in VECTORS.read_text().splitlines():
        if line and not line.startswith("#"):
            report, identifier, data, words = (field.strip() for field in line.split("|"))
            yield line, tuple(int(v) for v in report.split()), int(identifier, 16), bytes.fromhex(data), words


def test_every_report_of_the_vector_table_maps_as_listed():
    grid = set()
    for line, report, identifier, data, words in _rows():
        got_identifier, got_data = socketcan_error(*report)
        assert (got_identifier, bytes(got_data), describe(got_identifier, got_data)) == (identifier, data, words), line
        grid.add(report[:3])
    assert {(t, s, n) for t in range(4) for s in range(9) for n in range(5)} <= grid
