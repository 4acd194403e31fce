"""Stores that stall, for the rule that bounds every wait on the network: from the last bytes
any server sent to the failure box at most a minute, however the store fails. Shared by the
Linux and the Windows end-to-end tests: each scenario once here, a driver per platform.

A driver mixes StallChecks into its test case and provides `store` (a Path the scripted
server serves), `game` (the game's bytes), `client` (the client directory),
`run_to_the_box(updater_url)` (runs the launcher, waits for the failure box, dismisses it,
checks exit code 1 and returns time.time() when the box was seen) and `launcher_log()`.
"""
import release
from hanging import HangingServer
from scripted import ScriptedServer

STALL_SECONDS = 60  # the launcher's rule: under 1 KiB in a minute has stalled
# Drawing the box, Wine's pace and a loaded machine: a failure bound, not a speed goal.
MARGIN = 20

FILE = "maps/field.dat"
DATA = bytes(range(256)) * 16  # 4 KiB: at a byte a second, more than an hour

# name -> the store's fault: "silent" (it accepts connections and never answers) or the
# scripted server's route fault for FILE.
SCENARIOS = {
    "a store that accepts and never answers": "silent",
    "a store that trickles a byte a second": {"slow": [1, 1]},
}


class StallChecks:
    def assertStallsEndWithinAMinute(self):
        for name, fault in SCENARIOS.items():
            with self.subTest(name), ScriptedServer(self.store) as server, \
                    HangingServer() as hanging:
                base = hanging.url.removesuffix("/updater") if fault == "silent" else server.url
                listed = release.write_store(self.store, {FILE: DATA})
                (self.store / "kelvard.exe").write_bytes(self.game)
                server.configure(release.catalog_json(
                    base, "r1", listed, binary=("kelvard.exe", release.crc_hex(self.game))),
                    routes={} if fault == "silent" else {"/" + FILE: fault})
                box = self.run_to_the_box(server.url + "/updater")
                answered = server.answers("/updater")[-1]["ended"]
                waited = box - answered
                self.assertLessEqual(waited, STALL_SECONDS + MARGIN,
                                     f"the box came {waited:.1f} s after the updater's answer")
                self.assertGreaterEqual(waited, STALL_SECONDS - 5,
                                        f"it gave up after {waited:.1f} s, before a minute")
                # Silent, it holds the game's connection too, fetched ahead: one each.
                asked = len(hanging.clients) if fault == "silent" else len(
                    server.requests("/" + FILE))
                self.assertEqual(asked, 2 if fault == "silent" else 1,
                                 "a stalled store is not asked again")
                self.assertIn("less than 1024 bytes in 60 s from any server",
                              self.launcher_log())
                self.assertFalse((self.client / FILE).exists(), "nothing is placed")

