# nbdkit's python plugin: a counterfeit stick. It reports size= bytes but holds
# only the bytes of image file=; with mode=wrap an offset past them lands on
# the offset modulo the image's size (the chip's high address lines left
# unconnected), with mode=drop a write past them vanishes and reads back zeros.
#   nbdkit -U SOCK python fake-stick.py file=IMG size=BYTES mode=wrap|drop
import os

import nbdkit

API_VERSION = 2
conf = {}


def config(key, value):
    conf[key] = value


def config_complete():
    for key in ("file", "size", "mode"):
        if key not in conf:
            raise RuntimeError("fake-stick: %s= missing" % key)
    if conf["mode"] not in ("wrap", "drop"):
        raise RuntimeError("fake-stick: mode= is wrap or drop")
    conf["real"] = os.stat(conf["file"]).st_size


def thread_model():
    return nbdkit.THREAD_MODEL_SERIALIZE_ALL_REQUESTS


def open(readonly):
    return os.open(conf["file"], os.O_RDONLY if readonly else os.O_RDWR)


def close(fd):
    os.close(fd)


def get_size(fd):
    return int(conf["size"])


def can_write(fd):
    return True


def can_flush(fd):
    return True


def flush(fd, flags):
    os.fsync(fd)


def pieces(offset, count):
    """(place in the image or None, length, position in the request) for each piece."""
    real, done = conf["real"], 0
    while done < count:
        at = offset + done
        if at < real:
            place, n = at, min(count - done, real - at)
        elif conf["mode"] == "wrap":
            place = at % real
            n = min(count - done, real - place)
        else:
            place, n = None, count - done
        yield place, n, done
        done += n


def pread(fd, buf, offset, flags):
    for place, n, done in pieces(offset, len(buf)):
        data = bytes(n) if place is None else os.pread(fd, n, place)
        buf[done:done + n] = data.ljust(n, b"\0")


def pwrite(fd, buf, offset, flags):
    for place, n, done in pieces(offset, len(buf)):
        if place is not None:
            os.pwrite(fd, buf[done:done + n], place)
