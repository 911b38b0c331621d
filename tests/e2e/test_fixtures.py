"""The shared fixtures themselves: a closed local listener leaves no accept loop
behind that could take the connections of the next socket given its number."""

import socket

from fixtures import LocalListener


class Counting(LocalListener):
    def __init__(self):
        self.served = 0
        super().__init__()

    def serve(self, c):
        self.served += 1
        c.close()


def test_close_ends_the_accept_loop_before_the_descriptor_is_released():
    old = Counting()
    socket.create_connection(("127.0.0.1", old.port)).close()
    old.close()
    assert not old.thread.is_alive()
    new = socket.socket()
    try:
        new.bind(("127.0.0.1", 0))
        new.listen(4)
        new.settimeout(5)
        with socket.create_connection(new.getsockname()):
            conn, _ = new.accept()
            conn.close()
    finally:
        new.close()
