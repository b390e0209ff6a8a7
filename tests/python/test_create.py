"""The three creating functions: lines printed on file descriptor 1, result
texts, the disk storage file, and what a failed creation leaves behind."""

import contextlib
import io
import os

import pytest

import vovovivi

MEMORY_INFO = "Memory storage: 0 tables"


def lines(capfd):
    return capfd.readouterr().out.splitlines()


def test_create_database_prints_three_lines_straight_to_fd_1(capfd):
    with contextlib.redirect_stdout(io.StringIO()) as python_stdout:
        result = vovovivi.create_database()
    assert python_stdout.getvalue() == ""
    assert result == f"Database created with 32768MB memory cap. Storage: {MEMORY_INFO}"
    assert lines(capfd) == [
        "create_database called with: memory_cap_mb=None, disk_gb=None, disk_path=None",
        "Creating memory-only database",
        f"Storage info: {MEMORY_INFO}",
    ]


def test_none_means_not_given(capfd):
    assert vovovivi.create_database(memory_cap_mb=None, disk_gb=None, disk_path=None) == (
        f"Database created with 32768MB memory cap. Storage: {MEMORY_INFO}"
    )
    assert lines(capfd)[0] == "create_database called with: memory_cap_mb=None, disk_gb=None, disk_path=None"


def test_create_memory_database(capfd):
    assert vovovivi.create_memory_database(1024) == f"Database created with 1024MB memory cap. Storage: {MEMORY_INFO}"
    assert lines(capfd) == [
        "create_database called with: memory_cap_mb=Some(1024), disk_gb=None, disk_path=None",
        "Creating memory-only database",
        f"Storage info: {MEMORY_INFO}",
    ]
    assert vovovivi.get_resource_stats() == (0, 1024)


def test_create_disk_database_makes_the_file(capfd, tmp_path):
    path = str(tmp_path / "sub" / "dir" / "tables.dat")
    info = f'Disk storage: 0 tables, 1GB at "{path}"'
    assert vovovivi.create_disk_database(1, path) == f"Database created with 32768MB memory cap. Storage: {info}"
    assert lines(capfd) == [
        f'create_database called with: memory_cap_mb=None, disk_gb=Some(1), disk_path=Some("{path}")',
        "Creating disk-backed database with 1GB",
        f'Created disk storage file: "{path}" (1GB)',
        f"Storage info: {info}",
    ]
    assert os.path.getsize(path) == 1 << 30


def test_disk_database_at_the_default_path(capfd):
    path = "/tmp/db3_tables.dat"
    existed = os.path.exists(path)
    try:
        result = vovovivi.create_disk_database(disk_gb=1)
        assert result == f'Database created with 32768MB memory cap. Storage: Disk storage: 0 tables, 1GB at "{path}"'
        assert lines(capfd)[0] == "create_database called with: memory_cap_mb=None, disk_gb=Some(1), disk_path=None"
        assert os.path.getsize(path) == 1 << 30
    finally:
        if not existed and os.path.exists(path):
            os.remove(path)


def test_disk_size_zero_and_keyword_order(capfd, tmp_path):
    path = str(tmp_path / "empty.dat")
    result = vovovivi.create_disk_database(memory_cap_mb=256, disk_path=path, disk_gb=0)
    assert result == f'Database created with 256MB memory cap. Storage: Disk storage: 0 tables, 0GB at "{path}"'
    assert lines(capfd)[0] == (
        f'create_database called with: memory_cap_mb=Some(256), disk_gb=Some(0), disk_path=Some("{path}")'
    )
    assert os.path.getsize(path) == 0


def test_disk_path_without_size_is_a_memory_database(capfd, tmp_path):
    path = tmp_path / "unused.dat"
    assert vovovivi.create_database(disk_path=str(path)).endswith(MEMORY_INFO)
    assert lines(capfd)[:2] == [
        f'create_database called with: memory_cap_mb=None, disk_gb=None, disk_path=Some("{path}")',
        "Creating memory-only database",
    ]
    assert not path.exists()


def test_printed_path_is_escaped(capfd, tmp_path):
    path = str(tmp_path / 'a"b\\c\td.dat')
    vovovivi.create_database(disk_gb=0, disk_path=path)
    escaped = path.replace("\\", "\\\\").replace('"', '\\"').replace("\t", "\\t")
    assert lines(capfd)[0].endswith(f'disk_path=Some("{escaped}")')


def test_a_new_database_replaces_the_old_one(capfd):
    vovovivi.create_database()
    vovovivi.execute_sql("CREATE TABLE kept (id BIGINT)")
    assert vovovivi.execute_sql("SELECT id FROM kept") == "Empty result set\n"
    vovovivi.create_database()
    with pytest.raises(ValueError, match="^SQL error: "):
        vovovivi.execute_sql("SELECT id FROM kept")


@pytest.mark.parametrize("gigabytes", [None, 2**33, 2**34, 2**64 - 1])
def test_failed_disk_creation_keeps_the_database_and_installs_the_monitor(capfd, tmp_path, gigabytes):
    vovovivi.create_database(memory_cap_mb=100)
    vovovivi.execute_sql("CREATE TABLE survivor (id BIGINT)")
    if gigabytes is None:
        # A directory cannot be opened as the storage file.
        target, size = str(tmp_path), 1
    else:
        # Too large for a file: the size saturates instead of wrapping, and
        # setting it fails.
        target, size = str(tmp_path / "huge.dat"), gigabytes
    with pytest.raises(RuntimeError) as raised:
        vovovivi.create_disk_database(size, target, memory_cap_mb=200)
    text = str(raised.value)
    assert text.startswith('Failed to create disk-backed database: InternalError("Failed to create storage: IoError(')
    if gigabytes is None:
        assert "Failed to open file: " in text
    else:
        assert "Failed to set file size: " in text
    assert vovovivi.execute_sql("SELECT id FROM survivor") == "Empty result set\n"
    assert vovovivi.get_resource_stats() == (0, 200)
