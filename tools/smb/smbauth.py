"""Credentials for smbclient and smbtorture in a file only this user can read (-A), so the
password never shows in the process list as -U user%password would show it."""
import atexit
import os
import shutil
import tempfile

_folder = None


def auth_args(user, password):
    """The arguments that log `user` in with `password`: -A and a mode-0600 file."""
    global _folder
    if _folder is None:
        _folder = tempfile.mkdtemp(prefix="vorn-smb-auth-")  # mode 0700
        atexit.register(shutil.rmtree, _folder, True)
    fd, path = tempfile.mkstemp(dir=_folder)
    with os.fdopen(fd, "w") as f:  # mkstemp makes it 0600
        f.write("username = %s\npassword = %s\n" % (user, password))
    return ["-A", path]
