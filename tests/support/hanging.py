"""A peer that never answers, for the tests of a launcher waiting on the network."""
import socket
import threading


class HangingServer:
    """Context manager: a TCP server on 127.0.0.1 that accepts connections and never answers
    them. `url` is an updater URL on it; `clients` the connections accepted so far."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(8)
        self.url = f"http://127.0.0.1:{self.server.getsockname()[1]}/updater"
        self.clients = []
        self.thread = threading.Thread(target=self._accept, daemon=True)

    def _accept(self):
        while True:
            try:
                self.clients.append(self.server.accept()[0])
            except OSError:
                return

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.close()
        for client in self.clients:
            client.close()
        self.thread.join(5)
        return False
