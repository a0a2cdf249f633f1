"""Unit tests of the launcher's pure parts (tools/kivtestnet): its command
line, the state files the shell library reads, the nodes' configuration
text, the map's layout and text, and the readings of logs, directories and
the kernel's connection table. The end-to-end tests (tests/e2e) run it."""

import contextlib
import io
import os
import subprocess
import tempfile
import unittest
from unittest import mock

from kivtestnet import (cli, directory, errors, generate, kivrc, links, netmap, ready, start,
                        state, tcp)
from kivtestnet.state import Node

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(cli.__file__)))


def parse(*argv):
    """(subcommand, namespace), or the exit status of a usage error."""
    with contextlib.redirect_stderr(io.StringIO()), contextlib.redirect_stdout(io.StringIO()):
        try:
            return cli.parse(list(argv))
        except SystemExit as e:
            return e.code


class CommandLine(unittest.TestCase):
    def test_the_command_lines_scripts_use(self):
        cmd, a = parse("start", "-n", "5", "-e", "2", "-c", "1", "-p", "3", "-w", "150", "-k",
                       "/x/kiv", "-d", "/tmp/net")
        o = cli.start_options(a)
        self.assertEqual(cmd, "start")
        self.assertEqual((o.relays, o.exits, o.clients, o.period, o.wait, o.kiv, o.dir),
                         (5, 2, 1, "3", 150, "/x/kiv", "/tmp/net"))
        # Options after the node names, and between them.
        self.assertEqual(parse("restart", "relay5", "-d", "/tmp/net")[1].names, ["relay5"])
        self.assertEqual(parse("stop", "relay1", "-d", "/tmp/net", "relay2")[1].names,
                         ["relay1", "relay2"])
        # Everything after exec's node is the command's, options included.
        _, a = parse("exec", "-d", "/tmp/net", "client1", "sh", "-c", "curl -s $KIV_SOCKS", "-d")
        self.assertEqual((a.node, a.command), ("client1", ["sh", "-c", "curl -s $KIV_SOCKS", "-d"]))
        _, a = parse("add", "service", "-t", "198.18.2.1:80", "-v", "8080")
        self.assertEqual((a.target, a.virtual_port), ("198.18.2.1:80", "8080"))
        self.assertEqual(parse("add", "client", "-d", "/tmp/net")[1].kind, "client")
        # --demo is the shipped prepared network, with kiv's built-in directory.
        o = cli.start_options(parse("start", "--demo", "--debug-log")[1])
        self.assertEqual(o.source, os.path.join(os.path.dirname(TOOLS), "tools", "demo-net"))
        self.assertTrue(o.builtin_directory and o.debug_log)
        self.assertIsNone(cli.start_options(parse("start")[1]).exits)

    def test_usage_errors_exit_2(self):
        for argv in (["start", "-n", "x"], ["start", "-p", "0"], ["start", "relay1"],
                     ["start", "--from", "/no/such/dir"], ["start", "--clock-speed", "1.5"],
                     ["add", "service"], ["add", "service", "-t", "10.0.0.1:80"],
                     ["add", "relay", "-t", "127.0.0.1:80"], ["restart"], ["exec", "client1"],
                     ["frobnicate"], [], ["status", "-d", ""]):
            with self.subTest(argv=argv):
                self.assertEqual(parse(*argv), 2)

    def test_default_directory(self):
        with mock.patch.dict(os.environ, {"KIV_TESTNET_DIR": "/tmp/elsewhere"}):
            self.assertEqual(parse("status")[1].dir, "/tmp/elsewhere")
        with mock.patch.dict(os.environ, {"KIV_TESTNET_DIR": "", "USER": "ana"}):
            self.assertEqual(parse("status")[1].dir, "/tmp/kiv-testnet-ana")


class StateFiles(unittest.TestCase):
    NODES = [Node("auth", "authority", "127.0.0.10", 4001, 4030, 0, 123),
             Node("relay1", "exit", "127.0.0.11", 4002),
             Node("client1", "client", "127.0.0.1", 0, 0, 9050, 456)]

    def test_round_trip_and_the_shell_library_reads_it(self):
        with tempfile.TemporaryDirectory() as d:
            net = state.Network(d)
            net.nodes = [Node(**vars(n)) for n in self.NODES]
            net.save()
            with open(net.nodes_file) as f:
                self.assertEqual(f.read().splitlines()[1], "relay1 exit 127.0.0.11 4002 0 0 -")
            again = state.Network(d)
            self.assertTrue(again.load())
            self.assertEqual(again.nodes, self.NODES)
            net.set_pid(net.nodes[1], 789)
            # What the shell scripts see, through tools/kiv-lib.sh.
            script = (f'source {TOOLS}/kiv-lib.sh; net_nodes "$1" routers; '
                      'net_get "$1" authority dir; net_get "$1" relay1 pid; net_get "$1" client1 socks')
            out = subprocess.run(["bash", "-c", script, "x", net.dir], capture_output=True,
                                 text=True, check=True).stdout.splitlines()
            self.assertEqual(out, ["auth authority 127.0.0.10 4001 4030 0 123",
                                   "relay1 exit 127.0.0.11 4002 0 0 789", "4030", "789", "9050"])

    def test_settings_keep_their_first_value_and_damage_is_reported(self):
        self.assertEqual(state.parse_settings("kiv=/a\nperiod=3\nkiv=/b\nnoise\nclockshared=/x /y\n"),
                         {"kiv": "/a", "period": "3", "clockshared": "/x /y"})
        self.assertIsNone(Node.from_line("   "))
        for bad in ("auth authority 127.0.0.10 4001", "auth authority 127.0.0.10 x 0 0 -"):
            with self.subTest(line=bad), self.assertRaises(state.StateError):
                Node.from_line(bad)
        with tempfile.TemporaryDirectory() as d:
            self.assertFalse(state.Network(d).load())


class Configuration(unittest.TestCase):
    def common(self, **env):
        return kivrc.Common("/n", "3", False, "/n/dirservers", env)

    def test_closing_lines_order_and_environment(self):
        c = kivrc.Common("/n", "3", True, "", {"KIV_TESTNET_LOGLEVEL": "notice",
                                                "KIV_TESTNET_CONF": "BandwidthRate 9\nA b",
                                                "KIV_TESTNET_CONF_relay2": "BandwidthRate 1"})
        self.assertEqual(kivrc.closing_lines(c, "relay2"),
                         ["LogLevel notice", "LogFile /n/relay2/kiv.log", "LogFile /n/relay2/debug.log",
                          "LogLevel debug", "BandwidthRate 1", "BandwidthRate 9", "A b",
                          "MaxConnPerAddress 0"])
        self.assertEqual(kivrc.closing_lines(self.common(), "auth")[:2],
                         ["LogLevel info", "LogFile /n/auth/kiv.log"])

    def test_exit_policies(self):
        cases = [("exit", False, {}, "ExitPolicy accept 127.0.0.0/8:*,reject *:*"),
                 ("exit", False, {"KIV_TESTNET_EXIT_POLICY": "accept *:80"}, "ExitPolicy accept *:80"),
                 ("exit", True, {}, None),
                 ("exit", True, {"KIV_TESTNET_EXIT_POLICY": "accept *:80"}, "ExitPolicy accept *:80"),
                 ("relay", True, {}, "ExitPolicy reject *:*"),
                 ("authority", False, {}, "ExitPolicy reject *:*")]
        for role, hosts_mode, env, want in cases:
            with self.subTest(role=role, hosts=hosts_mode, env=env):
                self.assertEqual(kivrc.exit_policy_line(role, hosts_mode, env), want)

    def test_router_and_client_files(self):
        auth = kivrc.router_text(self.common(), "auth", "authority", "127.0.0.10", 4001, 4030,
                                 False, None)
        self.assertIn("DirPort 4030\nDirBindAddress 127.0.0.10\nRecommendedVersions 0.0.7\n", auth)
        self.assertNotIn("RouterFile", auth)
        several = kivrc.router_text(self.common(), "auth2", "authority", "127.0.0.9", 4001, 4030,
                                    False, "/n/dirservers")
        self.assertIn("RouterFile /n/dirservers\n", several)
        svc = kivrc.client_text(self.common(), "service", "127.0.0.1", 9050, (80, "127.0.0.1:8080"))
        self.assertTrue(svc.startswith("SocksPort 9050\nSocksBindAddress 127.0.0.1\n"
                                       "RouterFile /n/dirservers\nDirFetchPostPeriod 3\n"
                                       "HiddenServiceDir /n/service/hs\n"
                                       "HiddenServicePort 80 127.0.0.1:8080\n"))

    def test_prepared_file_keeps_its_own_lines_only(self):
        original = ("# a comment\n\nNickname r\nORPort 7102\nDataDirectory /old\nLogFile /old/log\n"
                    "SocksPort 9\n  # indented comment\nRouterFile /old/dirservers\n")
        text = kivrc.prepared_text(kivrc.Common("/n", "", False, "", {}), "r", original,
                                   "/n/dirservers")
        self.assertEqual(text.splitlines()[:5], ["Nickname r", "ORPort 7102", "DataDirectory /n/r/data",
                                                 "RouterFile /n/dirservers", "SocksPort 0"])
        self.assertEqual(kivrc.conf_value(original, "ORPort"), "7102")
        self.assertEqual(kivrc.conf_value(original, "DirPort"), "")

    def test_generated_addresses(self):
        nodes = generate.plan(3, 4, 2, False)
        self.assertEqual([(n.name, n.role, n.addr) for n in nodes],
                         [("auth", "authority", "127.0.0.10"), ("auth2", "authority", "127.0.0.9"),
                          ("auth3", "authority", "127.0.0.8"), ("relay1", "exit", "127.0.0.11"),
                          ("relay2", "exit", "127.0.0.12"), ("relay3", "relay", "127.0.0.13"),
                          ("relay4", "relay", "127.0.0.14")])
        self.assertEqual(generate.plan(1, 1, 1, True)[1].addr, "198.18.0.11")


class Map(unittest.TestCase):
    @staticmethod
    def network(routers, clients):
        return ([Node("auth", "authority", "127.0.0.10", 1, 2)] +
                [Node(f"relay{i}", "relay", f"127.0.0.{10 + i}", 1) for i in range(1, routers)] +
                [Node(f"client{i}", "client", "127.0.0.1", 0, 0, 3) for i in range(1, clients + 1)])

    def test_ring_layout_places_as_before(self):
        # (The places the shell launcher computed with awk for these sizes.)
        for routers, want in ((13, ["187,0", "166,87", "106,154", "0,302", "-0,-302"]),
                              (30, ["583,0", "570,121", "533,237", "0,698", "-0,-698"])):
            with self.subTest(routers=routers):
                places = netmap.ring_layout(self.network(routers, 2))
                self.assertEqual([places[n] for n in ("auth", "relay1", "relay2", "client1", "client2")],
                                 want)
        self.assertEqual(netmap.ring_layout(self.network(10, 2)), {})

    def test_dot_text(self):
        nodes = self.network(3, 1)
        v = netmap.View(nodes, {"auth", "relay1", "client1"}, {("auth", "relay1"), ("relay1", "relay2")},
                        [["client1", "relay1", "relay2", "auth"]], "T")
        dot = netmap.dot_text(v)
        self.assertIn('  "auth" [label="auth\\nauthority\\n127.0.0.10", shape=doubleoctagon, '
                      'fillcolor=gold];\n', dot)
        self.assertIn('"relay2" [label="relay2\\nrelay\\n127.0.0.12", shape=ellipse, fillcolor=gray85, '
                      'fontcolor=gray50, color=gray60];', dot)
        self.assertIn('  "auth" -- "relay1";\n  "relay1" -- "relay2";\n', dot)
        self.assertIn('  "client1" -- "relay1" [color=red, penwidth=2.5];\n'
                      '  "relay1" -- "relay2" [color=red, penwidth=2.5];\n'
                      '  "relay2" -- "auth" [color=red, penwidth=2.5];\n', dot)
        self.assertNotIn("pos=", dot)
        big = netmap.dot_text(netmap.View(self.network(20, 1), set(), set(), [], "T"))
        self.assertIn('size="24,24"', big)
        self.assertIn('pos="389,0"', big)

    def test_open_circuits_from_a_log(self):
        log = """\
[notice] Successfully opened LogFile '/n/client1/kiv.log', redirecting output.
[info] Circuit A:1 opened after 12 ms.
[info] circ (length 3, exit relay2): relay1(open) auth(open) relay2(open)
[info] Circuit A:2 opened after 9 ms.
[info] something in between
[info] circ (length 3, exit relay3): relay3(open) relay1(open) relay3(open)
[info] Circuit A:1 closed.
[notice] Received reload signal (hup). Reloading config.
[notice] Successfully opened LogFile '/n/client1/kiv.log', redirecting output.
[notice] Configuration reloaded.
"""
        self.assertEqual(netmap.open_circuits(log), [["relay3", "relay1", "relay3"]])
        # Started again: the earlier process's circuits are gone.
        restarted = log + "[notice] Successfully opened LogFile '/n/client1/kiv.log', redirecting output.\n"
        self.assertEqual(netmap.open_circuits(restarted), [])


class Readings(unittest.TestCase):
    def test_kernel_table(self):
        text = ("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
                "   0: 0A00007F:0FA1 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1\n"
                "   1: 0100007F:A000 0B00007F:0FA1 01 00000000:00000000 00:00000000 00000000     0        0 222 1\n"
                "   2: garbage\n")
        self.assertEqual(tcp.parse_table(text),
                         [tcp.TcpSocket("127.0.0.10:4001", "0.0.0.0:0", tcp.LISTEN, 111),
                          tcp.TcpSocket("127.0.0.1:40960", "127.0.0.11:4001", tcp.ESTABLISHED, 222)])

    def test_directory(self):
        text = ("signed-directory\npublished 2024-01-01 00:00:00\nrunning-routers auth relay1\n"
                "router auth 127.0.0.10 1 0 2\nrouter relay1 127.0.0.11 1 0 0\nrouter relay2 x 1 0 0\n")
        d = directory.parse(text)
        self.assertEqual((d.routers, d.running), ({"auth", "relay1", "relay2"}, {"auth", "relay1"}))
        self.assertIsNone(directory.parse("HTTP/1.0 404 Not found\n"))

    def test_missing_pairs(self):
        routers = [Node(n, "relay", "a", 1) for n in ("a", "b", "c")]
        self.assertEqual(links.missing_pairs(routers, {("a", "b"), ("b", "c")}), [("a", "c")])
        self.assertEqual(links.pair("z", "a"), ("a", "z"))


class Readiness(unittest.TestCase):
    def test_a_wait_names_the_stage_and_the_nodes_missing(self):
        checks = {"a": [[], []], "b": [["relay3-relay4"], ["relay3-relay4"]]}
        stage = lambda name: ready.Stage(f"{name} done", f"not {name}",  # noqa: E731
                                         lambda: checks[name].pop(0) if checks[name] else ["x"])
        wait = ready.Wait(0)
        with contextlib.redirect_stdout(io.StringIO()) as out:
            self.assertFalse(wait.through([stage("a"), stage("b")]))
            self.assertFalse(wait.through([stage("a")]))  # nothing more after a failure
        self.assertRegex(out.getvalue(), r"^  a done: [0-9.]+ s\n$")
        self.assertEqual(wait.verdict(), "After 0 s, not b: relay3-relay4.")
        ok = ready.Wait(5)
        with contextlib.redirect_stdout(io.StringIO()) as out:
            self.assertTrue(ok.through([ready.Stage("one", "", list), ready.Stage("two", "", list)]))
        self.assertRegex(out.getvalue(), r"  two: [0-9.]+ s more \([0-9.]+ s in all\)")
        self.assertRegex(ok.verdict(), r"^The network can carry a stream: ready [0-9.]+ s after")

    def test_what_tells_of_a_clients_circuits(self):
        metrics = ('kiv_circuits{state="open",purpose="general"} 2\n'
                   'kiv_circuits{state="open",purpose="relay"} 7\n'
                   'kiv_circuits{state="building",purpose="general"} 1\n'
                   'kiv_circuits{state="open",purpose="client_introducing"} 1\n')
        self.assertEqual(ready.open_from_metrics(metrics), 3)
        self.assertEqual(ready.metrics_endpoint("MetricsPort 127.0.0.5:9100\n"), "127.0.0.5:9100")
        self.assertEqual(ready.metrics_endpoint("MetricsPort 9100\n"), "127.0.0.1:9100")
        self.assertEqual(ready.metrics_endpoint("SocksPort 9050\n"), "")
        for level, severity, shows in (("info", "notice", True), ("warn", "notice", False),
                                       ("notice", "info", False), ("debug-notice", "warn", False),
                                       ("info-err", "notice", True)):
            with self.subTest(level=level, severity=severity):
                self.assertEqual(ready.level_shows(level, severity), shows)


class StartAgain(unittest.TestCase):
    """A generated network whose port another program took while it started
    is started again with new ports; any other failure ends the start."""

    def test_only_a_taken_port_starts_the_network_again(self):
        taken = errors.LauncherError("relay3 could not bind its port.", errors.PORT_TAKEN)
        failed = errors.LauncherError("relay3 exited during start-up", errors.FAILED)
        cases = [  # what each attempt does -> (attempts made, exit status or None)
            ([taken, 0], (2, 0)),
            ([taken, taken, taken], (3, errors.PORT_TAKEN)),
            ([failed], (1, errors.FAILED)),
            ([taken, failed], (2, errors.FAILED)),
        ]
        with tempfile.TemporaryDirectory() as d:
            kiv = os.path.join(d, "kiv")
            with open(kiv, "w") as f:
                f.write("#!/bin/sh\n")
            os.chmod(kiv, 0o755)
            for outcomes, want in cases:
                with self.subTest(outcomes=outcomes):
                    script = list(outcomes)

                    def attempt(*_):
                        outcome = script.pop(0)
                        if isinstance(outcome, errors.LauncherError):
                            raise outcome
                        return outcome

                    o = start.StartOptions(dir=os.path.join(d, "net"), kiv=kiv)
                    with mock.patch.object(start, "start_network", side_effect=attempt) as m, \
                            contextlib.redirect_stderr(io.StringIO()):
                        try:
                            status = start.run(o, TOOLS)
                        except errors.LauncherError as e:
                            status = e.status
                    self.assertEqual((m.call_count, status), want)


if __name__ == "__main__":
    unittest.main()
