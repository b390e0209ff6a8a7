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
    if gigabytes is not None:
        # A size no file can have is refused before the file is made.
        assert not os.path.exists(target)


# ---- files the caller did not mean ----

STORAGE_MARK = b"VovoviVI storage file 1\n"


def storage_failure(text):
    return f'Failed to create disk-backed database: InternalError("Failed to create storage: IoError(\\"{text}\\")")'


@pytest.mark.parametrize("gigabytes", [0, 1])
def test_a_path_holding_nul_is_refused_before_any_file_is_touched(capfd, tmp_path, gigabytes):
    vovovivi.create_database(memory_cap_mb=100)
    vovovivi.execute_sql("CREATE TABLE survivor (id BIGINT)")
    victim = tmp_path / "victim.txt"
    victim.write_bytes(b"precious")
    for path in (f"{victim}\x00.dat", f"{tmp_path}/newdir\x00x/db.dat"):
        with pytest.raises(RuntimeError) as raised:
            vovovivi.create_disk_database(gigabytes, path, memory_cap_mb=200)
        assert str(raised.value) == storage_failure("Invalid path: it holds a NUL character")
    assert victim.read_bytes() == b"precious"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["victim.txt"]
    # The route of every failed disk creation: the database stays, the monitor is new.
    assert vovovivi.execute_sql("SELECT id FROM survivor") == "Empty result set\n"
    assert vovovivi.get_resource_stats() == (0, 200)
    assert "Created disk storage file" not in capfd.readouterr().out


@pytest.mark.parametrize("content", [b"my thesis", STORAGE_MARK[:10], b"x" + STORAGE_MARK, b"\0" * 5000])
@pytest.mark.parametrize("gigabytes", [0, 1])
def test_an_existing_file_that_is_not_a_storage_file_is_refused_and_left_as_it_was(
    capfd, tmp_path, content, gigabytes
):
    thesis = tmp_path / "thesis.txt"
    thesis.write_bytes(content)
    with pytest.raises(RuntimeError) as raised:
        vovovivi.create_disk_database(gigabytes, str(thesis))
    assert str(raised.value) == storage_failure(
        "Refusing existing file: neither empty nor a storage file of this system"
    )
    assert thesis.read_bytes() == content
    assert "Created disk storage file" not in capfd.readouterr().out


def test_a_storage_file_is_marked_and_can_be_used_again(capfd, tmp_path):
    path = tmp_path / "tables.dat"
    vovovivi.create_disk_database(1, str(path))
    assert path.stat().st_size == 1 << 30
    with open(path, "rb") as f:
        assert f.read(len(STORAGE_MARK)) == STORAGE_MARK
    # Its own file serves again, at any size; cut to 0 it is an empty file.
    vovovivi.create_disk_database(2, str(path))
    assert path.stat().st_size == 2 << 30
    vovovivi.create_disk_database(0, str(path))
    assert path.stat().st_size == 0
    # An empty file serves, and is marked once it has a length.
    empty = tmp_path / "empty.dat"
    empty.touch()
    vovovivi.create_disk_database(1, str(empty))
    with open(empty, "rb") as f:
        assert f.read(len(STORAGE_MARK)) == STORAGE_MARK
    assert empty.stat().st_size == 1 << 30


def test_a_failed_creation_removes_what_it_made(tmp_path, run_python):
    # The process may write no file beyond 1 MiB: setting the length of a
    # new 1 GiB file fails after the file and its directories exist.
    empty = tmp_path / "empty.dat"
    empty.touch()
    child = run_python(
        f"""
        import resource, signal
        import vovovivi
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
        for path in ({str(tmp_path / "made" / "deeper" / "db.dat")!r}, {str(empty)!r}):
            try:
                vovovivi.create_disk_database(1, path)
            except RuntimeError as error:
                print("refused:", error)
        """
    )
    assert child.returncode == 0, child.stderr
    refusal = "refused: " + storage_failure("Failed to set file size: File too large (os error 27)")
    assert [line for line in child.stdout.splitlines() if line.startswith("refused:")] == [refusal, refusal]
    # The new file and both directories are gone; the existing empty file stays, empty.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["empty.dat"]
    assert empty.stat().st_size == 0


# ---- progress lines that cannot be written ----


@pytest.mark.parametrize("stdout", ["closed", "/dev/full"])
def test_progress_lines_that_cannot_be_written_are_dropped(tmp_path, run_python, stdout):
    child = run_python(
        f"""
        import os
        import vovovivi
        if {stdout!r} == "closed":
            os.close(1)
        else:
            os.dup2(os.open({stdout!r}, os.O_WRONLY), 1)
        results = [
            vovovivi.create_database(),
            vovovivi.create_disk_database(1, {str(tmp_path / "db.dat")!r}),
        ]
        os.write(2, ("\\n".join(results) + "\\n").encode())
        """
    )
    assert child.returncode == 0, child.stderr
    path = tmp_path / "db.dat"
    assert child.stderr.splitlines() == [
        f"Database created with 32768MB memory cap. Storage: {MEMORY_INFO}",
        f'Database created with 32768MB memory cap. Storage: Disk storage: 0 tables, 1GB at "{path}"',
    ]
    assert path.stat().st_size == 1 << 30


@pytest.mark.parametrize("stderr", ["closed", "/dev/full"])
def test_memory_warnings_that_cannot_be_written_are_dropped(run_python, stderr):
    child = run_python(
        f"""
        import os
        import vovovivi
        vovovivi.create_database()
        vovovivi.set_resource_alerts(0)
        if {stderr!r} == "closed":
            os.close(2)
        else:
            os.dup2(os.open({stderr!r}, os.O_WRONLY), 2)
        # Crossings 1 and 11 would each print a warning.
        texts = [vovovivi.check_resources_now() for _ in range(11)]
        os.write(1, ("checked " + str(len(texts)) + "\\n").encode())
        """
    )
    assert child.returncode == 0
    assert child.stdout.splitlines()[-1] == "checked 11"
