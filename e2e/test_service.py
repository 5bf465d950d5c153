"""The Windows package and service under Wine: the MSI installs the agent as
the KorvelAgent service against the simulator, the service enrolls and
heartbeats with its files in ProgramData\\Korvel (a hard link planted there
before the first start is removed), `sc stop` ends it cleanly,
a console agent on the service's state file is refused, a start with bad
settings stops with the reason in agent.log, and removal takes the
executable and keeps the identity. A self-update through the simulator
restarts the service on the new build (and on the old one, which reports
why, when the new one cannot start); a newer package upgrades in place
with the settings and the identity kept, and with the operator's start
type kept (a disabled service stays stopped); a package rebuilt with the
same version upgrades too and keeps a newer build the agent updated itself
to; an install without any API URL succeeds and the service takes a
machine-wide KORVEL_API_URL set afterwards.

Each test installs into a fresh Wine prefix of its own (`wineboot -i`), so
the services it registers never meet the other scenarios. Needs the package
from `cmake --build --preset windows --target msi`.

What Wine's msi cannot show, and what is checked instead:
- Wine registers the service's command line unquoted; the agent quotes it
  at its first start (checked here: the registered command line is quoted
  after the first start).
- Wine's msiexec /x removes the executable but leaves the service
  registered (Windows Installer's DeleteServices removes it); the removal
  is checked for the executable and the kept ProgramData only.
- Wine keeps no recovery actions (ChangeServiceConfig2W is a stub there)
  and its sc has no config or qc, so the operator's settings are set and
  read back as the registry holds them (start type, delayed start), and
  the restart-after-crash settings are not observable (the unit tests
  check the rights and actions the agent asks for).
- Wine's msiexec neither deletes the service of a removed product nor
  touches an existing one at InstallServices (Windows Installer may
  reconfigure it with the package's values), and does not roll back the way
  Windows Installer does; what keeps the service through an upgrade and
  a failed upgrade's old product is read from the built package with
  msiinfo (msitools): RemoveExistingProducts after InstallFinalize, the
  executable's component code of every release, the conditions that
  create the service only where none is registered and start it only
  when not disabled, the command line rewritten with `sc config binPath=`
  only (Wine's sc has no config, so that rewrite is not run here), the
  Upgrade table's inclusive maximum, the executable's file version, the
  helper ended on every install and the install folder's ACL (Wine's
  icacls keeps none).
- Wine's event log keeps nothing, so the events are not observable; the
  same lines are in agent.log.
- Wine (as built by Debian) keeps no ACLs and has one account: the private
  DACL of the state folder and its files, the move aside of a folder owned
  by another user and a lock file held under another account's rights are
  checked by the unit tests (read back where ACLs are kept, else the
  descriptor and the decisions themselves).
"""

from __future__ import annotations

import hashlib
import os
import re
import shutil
import subprocess
import time
import uuid
from pathlib import Path

import pytest

from harness import REPO
from harness.formats import ordered_json
from harness.platforms import Platform, platform_or_skip
from harness.process import run_captured, wait_until
from harness.updates import next_release, official_host, trusted_ca
from harness.wine import find_wineserver, run_quietly, windows_path, without_wine_chatter
from korvel_sim import Simulator, update_command

SERVICE = "KorvelAgent"
PAIR = re.compile(r"Pair this server with code (.+)")


def _package_in(folder: str, what: str, build_command: str) -> Path:
    found = sorted((REPO / folder).glob("korvel-agent-*-x64.msi"))
    if not found:
        pytest.skip(f"no {what} in {folder} ({build_command})")
    return found[-1]


def _package() -> Path:
    return _package_in("build/windows", "MSI", "cmake --build --preset windows --target msi")


def _next_package() -> Path:
    """The same package at a newer version (scripts/test.sh builds it)."""
    return _package_in("build/windows-next", "newer MSI", "cmake --build build/windows-next --target msi")


class Machine:
    """A fresh Wine prefix standing in for a Windows server."""

    def __init__(self, platform: Platform, prefix: Path, system_env: dict[str, str] | None = None):
        self.platform = platform
        self.prefix = prefix
        self.env = platform.environment()
        self.env["WINEPREFIX"] = str(prefix)
        self.wineserver = find_wineserver() or "wineserver"
        self.run(["wineboot", "-i"], timeout=240)
        if system_env:
            # Machine-wide variables, as services see them: Wine's SCM reads
            # them once, at its first service start, so the prefix starts over.
            for name, value in system_env.items():
                self.run(["reg", "add", r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment",
                          "/v", name, "/d", value, "/f"])
            run_quietly([self.wineserver, "-k"], self.env, timeout=60)
        # Until the prefix's first programs have ended, msiexec fails (1627).
        run_quietly([self.wineserver, "-w"], self.env, timeout=240)
        # One server for the whole test: services end with the last program
        # of a prefix otherwise.
        run_quietly([self.wineserver, "-p"], self.env)

    @property
    def program_data(self) -> Path:
        return self.prefix / "drive_c/ProgramData/Korvel"

    @property
    def installed_exe(self) -> Path:
        return self.prefix / "drive_c/Program Files/Korvel/korvel-agent.exe"

    def run(self, args: list[str], timeout: float = 120) -> subprocess.CompletedProcess:
        # Output through files: the services a command starts inherit its
        # handles and would hold a pipe open.
        code, out, err = run_captured([self.platform.wine, *args], self.env, self.prefix.parent, timeout,
                                      self.prefix.parent / "command", new_session=False)
        return subprocess.CompletedProcess(args, code, out, err)

    def query(self) -> dict[str, str]:
        """The service's STATE, WIN32_EXIT_CODE and SERVICE_EXIT_CODE as sc shows them (numbers)."""
        out = self.run(["sc", "query", SERVICE]).stdout.decode(errors="replace")
        fields = {}
        for key in ("STATE", "WIN32_EXIT_CODE", "SERVICE_EXIT_CODE"):
            m = re.search(rf"{key}\s*:\s*(\d+)", out)
            if m:
                fields[key] = m.group(1)
        return fields

    def wait_state(self, state: str, timeout: float) -> dict[str, str]:
        deadline = time.monotonic() + timeout
        while True:
            fields = self.query()
            if fields.get("STATE") == state or time.monotonic() > deadline:
                return fields
            time.sleep(0.25)

    def registry_value(self, key: str, name: str) -> str | None:
        out = self.run(["reg", "query", key, "/v", name])
        m = re.search(rf"{re.escape(name)}\s+REG_\w+\s+(.*)", out.stdout.decode(errors="replace"))
        return m.group(1).strip() if m else None

    def image_path(self) -> str:
        return self.registry_value(rf"HKLM\System\CurrentControlSet\Services\{SERVICE}", "ImagePath") or ""

    def log(self) -> list[str]:
        path = self.program_data / "agent.log"
        if not path.exists():
            return []
        return [line[20:] for line in path.read_text(errors="replace").splitlines()]

    def close(self) -> None:
        try:
            if self.query().get("STATE") not in (None, "1"):
                self.run(["sc", "stop", SERVICE], timeout=60)
                self.wait_state("1", 20)
        finally:
            subprocess.run([self.wineserver, "-k"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@pytest.fixture
def new_machine(tmp_path: Path):
    """Makes the fresh prefix, with machine-wide variables for its services."""
    platform = platform_or_skip("windows")
    made: list[Machine] = []

    def make(system_env: dict[str, str] | None = None) -> Machine:
        made.append(Machine(platform, tmp_path / "prefix", system_env))
        return made[-1]

    try:
        yield make
    finally:
        for m in made:
            m.close()


@pytest.fixture
def machine(new_machine) -> Machine:
    return new_machine()


def test_msi_installs_a_service_that_enrolls_stops_cleanly_and_is_removed(machine: Machine) -> None:
    package = _package()
    # A local user was first: ProgramData\Korvel exists and holds a hard link
    # named agent.json to a file elsewhere. The service moves the link aside (a
    # DACL set on it would be the other file's) and never touches that file.
    machine.program_data.mkdir(parents=True)
    elsewhere = machine.prefix / "drive_c/users/Public/elsewhere.json"
    elsewhere.parent.mkdir(parents=True, exist_ok=True)
    elsewhere.write_text('{"planted":true}\n')
    os.link(elsewhere, machine.program_data / "agent.json")
    sim = Simulator(log=None).start()
    try:
        installed = machine.run(["msiexec", "/i", windows_path(package),
                                 f"API_URL={sim.url}", "NAME=svc-e2e", "INTERVAL=5s", "/qn"], timeout=240)
        assert installed.returncode == 0, without_wine_chatter(installed.stderr)
        assert machine.installed_exe.is_file()

        # Started by the installer: running before enrollment is through.
        assert machine.wait_state("4", 20).get("STATE") == "4", machine.log()
        enroll = sim.wait_for_request("enroll", 30)
        assert enroll.json()["name"] == "svc-e2e"
        [issued] = sim.agents()
        sim.wait_for_request("heartbeat", 20)

        files = machine.program_data
        wait_until(lambda: (files / "pairing-code.txt").exists(), 10, "the pairing code file")
        assert (files / "pairing-code.txt").read_text() == issued.pairing_code + "\n"
        assert (files / "pairing-qr.png").exists()
        assert (files / "agent.json").exists()
        log = machine.log()
        assert "Korvel Agent service started" in log, log
        assert f"Pair this server with code {issued.pairing_code}" in log, log
        moved_link = r"Moved C:\ProgramData\Korvel\agent.json aside to C:\ProgramData\Korvel.untrusted-"
        assert any(line.startswith(moved_link) for line in log), log
        assert elsewhere.read_text() == '{"planted":true}\n'
        [aside] = machine.program_data.parent.glob("Korvel.untrusted-*")
        assert (aside / "agent.json").read_text() == '{"planted":true}\n', "moved aside, not deleted"
        assert (files / "agent.json.lock").is_file(), "the lock is a file beside the state file"

        # The installer registered the path unquoted; the agent quoted it.
        assert machine.image_path().startswith('"C:\\Program Files\\Korvel\\korvel-agent.exe" -api'), \
            machine.image_path()

        # A console agent on the service's state file is refused.
        second = machine.run([str(machine.installed_exe), "-api", sim.url, "-state",
                              r"C:\ProgramData\Korvel\agent.json"], timeout=60)
        assert second.returncode == 1
        assert second.stderr.decode(errors="replace").splitlines()[-1].endswith(
            r"another Korvel agent is running with state file C:\ProgramData\Korvel\agent.json")
        assert machine.query().get("STATE") == "4", "the service goes on"

        asked = time.monotonic()
        machine.run(["sc", "stop", SERVICE])
        stopped = machine.wait_state("1", 15 + 5)
        assert stopped == {"STATE": "1", "WIN32_EXIT_CODE": "0", "SERVICE_EXIT_CODE": "0"}, stopped
        assert time.monotonic() - asked < 15 + 5, "stopped within the announced wait hint"
        assert not (files / "pairing-code.txt").exists() and not (files / "pairing-qr.png").exists()
        assert machine.log()[-1] == "Korvel Agent service stopped", machine.log()

        # A folder planted where the lock file belongs keeps the service from
        # starting, but not for good: it runs, says what is in the way, and
        # starts once it is gone.
        (files / "agent.json.lock").unlink()
        (files / "agent.json.lock").mkdir()
        machine.run(["sc", "start", SERVICE])
        blocked = (r"The service cannot start yet: lock C:\ProgramData\Korvel\agent.json.lock: "
                   "a folder of that name is in the way; trying again in 10s")
        wait_until(lambda: blocked in machine.log(), 20, "the blocked start's line")
        assert machine.query().get("STATE") == "4", "running while it waits, so a stop is taken"
        heartbeats = len(sim.requests("heartbeat"))
        (files / "agent.json.lock").rmdir()

        def started_after_block() -> bool:
            log = machine.log()
            return "Korvel Agent service started" in log[log.index(blocked):]
        wait_until(started_after_block, 30, "the start once the folder is gone")
        wait_until(lambda: len(sim.requests("heartbeat")) > heartbeats, 30, "a heartbeat after the late start")
        machine.run(["sc", "stop", SERVICE])
        assert machine.wait_state("1", 20).get("WIN32_EXIT_CODE") == "0"

        # A start argument overrides the registered one; a bad setting ends
        # the start with the reason, never a hang in START_PENDING.
        machine.run(["sc", "start", SERVICE, "-interval", "1s"])
        failed = machine.wait_state("1", 20)
        # The customer bit: Windows shows no unrelated system message for it.
        assert failed == {"STATE": "1", "WIN32_EXIT_CODE": "1066", "SERVICE_EXIT_CODE": str(0x20000001)}, failed
        assert machine.log()[-1] == "interval must be at least 5s", machine.log()
        machine.run(["sc", "start", SERVICE, "-api", "ftp://x/"])
        failed = machine.wait_state("1", 20)
        assert failed == {"STATE": "1", "WIN32_EXIT_CODE": "1066", "SERVICE_EXIT_CODE": str(0x20000001)}, failed
        assert machine.log()[-1] == 'invalid Korvel API URL "ftp://x/": unsupported protocol scheme "ftp"', \
            machine.log()

        removed = machine.run(["msiexec", "/x", windows_path(package), "/qn"], timeout=240)
        assert removed.returncode == 0, without_wine_chatter(removed.stderr)
        assert not machine.installed_exe.exists()
        assert (files / "agent.json").exists(), "the identity stays for a later install"
    finally:
        sim.stop()


def _msi_table(package: Path, table: str) -> list[dict[str, str]]:
    """A table of the built package as msiinfo exports it: one dict per row, by column name."""
    msiinfo = shutil.which("msiinfo")
    if not msiinfo:
        pytest.skip("msiinfo not found (Debian package msitools)")
    out = subprocess.run([msiinfo, "export", str(package), table], capture_output=True, text=True, check=True)
    lines = out.stdout.splitlines()
    columns = lines[0].split("\t")  # then the column types and the table's name and keys
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:]]


def test_the_package_upgrades_without_deleting_the_service_and_removes_named_files_only() -> None:
    package = _package()
    sequence = {row["Action"]: (row["Condition"], int(row["Sequence"]))
                for row in _msi_table(package, "InstallExecuteSequence")}
    at = {action: number for action, (_, number) in sequence.items()}
    # The old product goes only once the new one is complete: a failure
    # before (the new service not starting, a cancel) leaves the old one as
    # it was, and its removal finds the executable's component still used.
    assert at["InstallFinalize"] < at["RemoveExistingProducts"], at
    components = {row["Component"]: row for row in _msi_table(package, "Component")}
    # The component code of every released package: never to change, or
    # the old product's removal would delete the service and the program.
    assert components["Agent"]["ComponentId"] == "{10DF7DF4-6082-4B41-8B6A-6FACFBF79E9B}"

    # The service is created only where none is registered (InstallServices
    # would act on an existing one), by sc with a quoted command line and
    # deleted again by a rollback; deleted on removal only with the
    # executable's component; started unless the operator disabled it.
    assert not _msi_table(package, "ServiceInstall")
    actions = {row["Action"]: row for row in _msi_table(package, "CustomAction")}
    create = actions["CreateService"]
    assert (create["Source"], int(create["Type"]) & 0x3FF) == ("KORVEL_SC", 50), create
    assert create["Target"] == ('create KorvelAgent binpath= "\\"[INSTALLDIR]korvel-agent.exe\\" '
                                '[API_ARGUMENT_QUOTED]-name \\"[NAME]\\" -interval \\"[INTERVAL]\\"" '
                                'start= auto error= normal displayname= "Korvel Agent"'), create
    undo = actions["UndoCreateService"]
    assert undo["Target"] == "delete KorvelAgent" and int(undo["Type"]) == 50 | 0x40 | 0x100 | 0x400 | 0x800, undo
    for action in ("UndoCreateService", "CreateService", "DescribeService"):
        assert sequence[action][0] == 'NOT REMOVE="ALL" AND NOT SERVICE_START_TYPE', (action, sequence[action])
    assert at["UndoCreateService"] < at["CreateService"] < at["StartServices"]
    controls = {row["ServiceControl"]: row for row in _msi_table(package, "ServiceControl")}
    events = {name: int(row["Event"]) for name, row in controls.items()}
    start, stop_both, delete_on_removal = 0x1, 0x2 | 0x20, 0x80
    [(owner, stopping)] = [(row["Component_"], name) for name, row in controls.items() if events[name] & 0x2]
    assert owner == "Agent" and events[stopping] == stop_both | delete_on_removal, controls
    [starting] = [name for name in controls if events[name] & start]
    assert events[starting] == start, controls
    assert components[controls[starting]["Component_"]]["Condition"] == 'SERVICE_START_TYPE <> "#4"'
    [locator] = [row for row in _msi_table(package, "RegLocator")
                 if row["Key"] == r"SYSTEM\CurrentControlSet\Services\KorvelAgent"]
    assert (locator["Root"], locator["Name"]) == ("2", "Start"), locator
    assert {row["Property"]: row["Signature_"] for row in _msi_table(package, "AppSearch")}[
        "SERVICE_START_TYPE"] == locator["Signature_"]

    # An existing service gets the current settings in its command line and
    # nothing else of it changes.
    rewrite = actions["RewriteServiceCommandLine"]["Target"]
    assert rewrite.startswith('config KorvelAgent binpath= "\\"[INSTALLDIR]korvel-agent.exe\\" '
                              '[API_ARGUMENT_QUOTED]-name \\"[NAME]\\" -interval \\"[INTERVAL]\\""'), rewrite
    assert not re.search(r"\b(start|obj|type|error|password|depend)=", rewrite), rewrite
    assert sequence["RewriteServiceCommandLine"][0] == 'NOT REMOVE="ALL" AND SERVICE_START_TYPE'
    assert at["InstallFiles"] < at["RewriteServiceCommandLine"] < at["StartServices"]
    assert actions["ApiArgumentQuoted"]["Target"] == '-api \\"[API_URL]\\" '

    # Any older version and the same one (a rebuilt package) is upgraded;
    # a newer one is refused.
    version = {row["Property"]: row["Value"] for row in _msi_table(package, "Property")}["ProductVersion"]
    upgrades = {row["ActionProperty"]: row for row in _msi_table(package, "Upgrade")}
    older = upgrades["WIX_UPGRADE_DETECTED"]
    assert older["VersionMax"] == version and int(older["Attributes"]) & 0x300 == 0x300, older
    newer = upgrades["WIX_DOWNGRADE_DETECTED"]
    assert newer["VersionMin"] == version and int(newer["Attributes"]) & 0x102 == 0x2, newer
    # The executable carries its file version, so Windows Installer keeps a
    # newer build the agent updated itself to and replaces an older one.
    [exe] = _msi_table(package, "File")
    assert exe["Version"] == ".".join((version.split(".") + ["0"] * 4)[:4]), exe
    assert not [row for row in _msi_table(package, "MsiFileHash") if row["File_"] == exe["File"]]

    # A helper still watching an update is ended before the service is
    # stopped, on an upgrade or a repair as on a removal; the files updates
    # left go only on a real removal.
    for action in ("FindCmd", "EndUpdateHelper"):
        assert sequence[action][0] == "", (action, sequence[action])
    assert sequence["RemoveUpdateFiles"][0] == 'REMOVE="ALL" AND NOT UPGRADINGPRODUCTCODE'
    assert at["FindCmd"] < at["InstallInitialize"] < at["EndUpdateHelper"] < at["StopServices"]
    assert at["RemoveFiles"] < at["RemoveUpdateFiles"] < at["InstallFinalize"]
    command = actions["RemoveUpdateFiles"]["Target"]
    assert "*" not in command and "?" not in command, command
    named = re.findall(r'"\[INSTALLDIR\]([^"]+)"', command)
    assert sorted(named) == sorted(["korvel-agent.exe.update", "korvel-agent.exe.new", "korvel-agent.exe.previous",
                                    "korvel-agent.exe.helper", "korvel-agent.exe.update-progress",
                                    "korvel-agent-update.log",
                                    "korvel-agent-update.log.1"]), command
    assert "korvel-agent.exe.helper" in actions["EndUpdateHelper"]["Target"]

    # The install folder: a first install outside Program Files refuses one
    # that exists; Administrators own it and all in it, it gets a protected
    # ACL and its contents lose ACEs of their own once made and before the
    # first file goes in; a planted DLL or .local fails the install; a first
    # install removes a korvel-agent.exe it did not put there.
    assert actions["FindIcacls"]["Target"] == "[System64Folder]icacls.exe"
    first_install = "NOT Installed AND NOT WIX_UPGRADE_DETECTED"
    assert sequence["RefuseExistingFolder"][0] == \
        f'NOT REMOVE="ALL" AND {first_install} AND NOT (INSTALLDIR ~<< ProgramFiles64Folder)'
    assert actions["RefuseExistingFolder"]["Target"] == '/d /c if exist "[INSTALLDIR]." exit 1'
    assert actions["OwnInstallFolder"]["Target"] == '"[INSTALLDIR]." /setowner *S-1-5-32-544 /T /L /C /Q'
    assert actions["ProtectInstallFolder"]["Target"] == ('"[INSTALLDIR]." /inheritance:r /grant:r '
                                                         '*S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F '
                                                         '*S-1-5-32-545:(OI)(CI)RX /L /Q')
    assert actions["ResetInstallFolderContents"]["Target"] == '"[INSTALLDIR]*" /reset /T /L /C /Q'
    assert actions["RefusePlantedDlls"]["Target"] == '/d /c if exist "[INSTALLDIR]*.dll" exit 1'
    assert actions["RefuseDllRedirection"]["Target"] == '/d /c if exist "[INSTALLDIR]korvel-agent.exe.local" exit 1'
    assert actions["RemoveStrangerExe"]["Target"] == '/d /c del /f /q "[INSTALLDIR]korvel-agent.exe"'
    checked = ("RefuseExistingFolder", "OwnInstallFolder", "ProtectInstallFolder", "RefusePlantedDlls",
               "RefuseDllRedirection")
    for action in checked:
        assert int(actions[action]["Type"]) & 0x40 == 0, f"{action} must fail the install"
    for action in ("OwnInstallFolder", "ProtectInstallFolder", "ResetInstallFolderContents",
                   "RefusePlantedDlls", "RefuseDllRedirection"):
        assert sequence[action][0] == 'NOT REMOVE="ALL"', (action, sequence[action])
    assert actions["RefuseStrangerExe"]["Target"] == '/d /c if exist "[INSTALLDIR]korvel-agent.exe" exit 1'
    assert int(actions["RefuseStrangerExe"]["Type"]) & 0x40 == 0
    for action in ("RemoveStrangerExe", "RefuseStrangerExe"):
        assert sequence[action][0] == f'NOT REMOVE="ALL" AND {first_install}', (action, sequence[action])
    order = ["RefuseExistingFolder", "CreateFolders", "OwnInstallFolder", "ProtectInstallFolder",
             "ResetInstallFolderContents", "RefusePlantedDlls", "RefuseDllRedirection", "RemoveStrangerExe",
             "RefuseStrangerExe", "InstallFiles"]
    assert [at[action] for action in order] == sorted(at[action] for action in order), at
    assert {row["Directory_"] for row in _msi_table(package, "CreateFolder")} == {"INSTALLDIR"}
    # What an update in progress left goes on every install, after its helper was ended.
    discard = actions["DiscardUpdateInProgress"]["Target"]
    assert re.findall(r'"\[INSTALLDIR\]([^"]+)"', discard) == [
        "korvel-agent.exe.update-progress", "korvel-agent.exe.update", "korvel-agent.exe.new",
        "korvel-agent.exe.previous", "korvel-agent.exe.helper"], discard
    assert sequence["DiscardUpdateInProgress"][0] == 'NOT REMOVE="ALL"'
    assert at["EndUpdateHelper"] < at["ProtectInstallFolder"] < at["DiscardUpdateInProgress"] < at["InstallFiles"]
    # A first install outside Program Files checks the folder itself last
    # (Wine's powershell is a stub: only the package's decision is read).
    verify = actions["VerifyInstallFolder"]
    assert verify["Source"] == "KORVEL_POWERSHELL" and int(verify["Type"]) & 0x40 == 0, verify
    assert verify["Target"] == (
        '-NoProfile -NonInteractive -Command "$i = Get-Item -LiteralPath (\'[INSTALLDIR]\'.TrimEnd(\'\\\')) -Force; '
        '$a = Get-Acl -LiteralPath $i.FullName; $bad = ($i.Attributes.ToString() -match \'ReparsePoint\') '
        '-or -not ($a.Sddl -match \'^O:BA\') -or -not $a.AreAccessRulesProtected '
        '-or (@(Get-ChildItem -LiteralPath $i.FullName -Force).Count -gt 0); exit (0 + $bad)"'), verify
    assert sequence["VerifyInstallFolder"][0] == sequence["RefuseExistingFolder"][0]
    assert at["RefuseStrangerExe"] < at["VerifyInstallFolder"] < at["DiscardUpdateInProgress"]

    # Without API_URL the service gets no -api at all, so a machine-wide
    # KORVEL_API_URL applies; an empty "-api" would hide it.
    assert sequence["ApiArgumentQuoted"][0] == "API_URL"
    assert at["KeepApiUrl"] < at["ApiArgumentQuoted"] < at["InstallInitialize"]


def test_an_update_restarts_the_service_and_a_failed_one_rolls_back(new_machine, tmp_path: Path) -> None:
    """Self-update under the service: the helper starts the service again
    through the SCM, on the new version when it reports healthy, on the old
    one (which reports why) when the new build cannot start."""
    package = _package()
    platform = platform_or_skip("windows")
    release = next_release(platform)
    sim = Simulator(log=None, ca_dir=str(trusted_ca(tmp_path, platform))).start()
    try:
        # The simulator is also the proxy to the official download host, set
        # machine-wide as an operator would for a service.
        machine = new_machine({"HTTPS_PROXY": sim.proxy_url})
        installed = machine.run(["msiexec", "/i", windows_path(package), f"API_URL={sim.url}", "NAME=svc-update",
                                 "INTERVAL=5s", "/qn"], timeout=240)
        assert installed.returncode == 0, without_wine_chatter(installed.stderr)
        exe = machine.installed_exe
        old = exe.read_bytes()
        old_version = ordered_json(sim.wait_for_request("enroll", 30).body)["metrics"]["agentVersion"]
        assert old_version != release.version
        [issued] = sim.agents()
        url = f"https://{official_host(platform)}/downloads/korvel-agent-windows-amd64.exe"

        # A build Windows cannot start: the service comes back on the old one.
        bad = b"this is no program\n" * 64
        sim.serve_download(bad)
        sim.queue_command(issued.id, update_command("upd-bad", url, hashlib.sha256(bad).hexdigest(), release.version))
        try:
            download = sim.wait_for_request("download", 30)
        except TimeoutError as e:
            raise AssertionError(f"{e}; the service logged: {machine.log()}") from None
        report = sim.wait_for_request(
            lambda r: r.kind == "heartbeat" and b'"commandResult"' in r.body and r.status == 200,
            60, after=download.seq)
        body = ordered_json(report.body)
        assert report.path == f"/v1/agents/{issued.id}/heartbeat"
        assert body["metrics"]["agentVersion"] == old_version
        result = body["commandResult"]
        assert (result["id"], result["status"]) == ("upd-bad", "failed")
        assert re.fullmatch(r"update rolled back: (restart updated agent: start service KorvelAgent: .+"
                            r"|new version exited with status \d+)", result["error"]), result["error"]
        assert exe.read_bytes() == old
        # The helper's lines are in the update log beside the executable; the
        # service's own agent.log has one writer, the service.
        def helper_log() -> list[str]:
            path = exe.with_name("korvel-agent-update.log")
            return [line[20:] for line in path.read_text(errors="replace").splitlines()] if path.exists() else []

        log = helper_log()
        assert any(line.startswith("Update helper waiting for agent process ") for line in log), log
        assert not any(line.startswith("Update helper") for line in machine.log()), machine.log()
        assert any(line.startswith("Update failed; rolling back: ") for line in log), log
        assert "Previous agent restarted" in log, log
        assert machine.query().get("STATE") == "4"

        # A good build: the service runs it, with its registered settings,
        # and the helper sees it healthy.
        sim.serve_download(release.data)
        sim.queue_command(issued.id, update_command("upd-good", url, release.sha256, release.version))
        resume = sim.wait_for_request(
            lambda r: r.kind == "resume" and f'"agentVersion":"{release.version}"'.encode() in r.body,
            60, after=report.seq)
        assert resume.path == f"/v1/agents/{issued.id}/heartbeat"
        wait_until(lambda: "Updated agent reported healthy" in helper_log(), 30, "the helper to see it healthy")
        log = helper_log()
        assert "Updated agent started as service KorvelAgent; waiting for its first heartbeat" in log, log
        # Started by the installer, again on the old build, then on the new one.
        log = machine.log()
        assert log.count("Korvel Agent service started") == 3, log
        assert exe.read_bytes() == release.data
        assert exe.with_name(exe.name + ".previous").read_bytes() == old
        assert machine.query().get("STATE") == "4"
        assert len(sim.requests("enroll")) == 1, "the identity was kept throughout"
        beat = sim.wait_for_request("heartbeat", 10, after=resume.seq)
        assert ordered_json(beat.body)["metrics"]["agentVersion"] == release.version
        assert "commandResult" not in ordered_json(beat.body)

        # Removal takes what the updates left beside the executable too.
        assert exe.with_name(exe.name + ".helper").exists()
        removed = machine.run(["msiexec", "/x", windows_path(package), "/qn"], timeout=240)
        assert removed.returncode == 0, without_wine_chatter(removed.stderr)
        left = sorted(p.name for p in exe.parent.iterdir()) if exe.parent.exists() else []
        # Wine's RemoveFiles keeps an executable newer than the package's
        # (the self-updated build); Windows Installer's removal deletes it.
        if left == ["korvel-agent.exe"]:
            assert exe.read_bytes() == release.data, "only the newer build may stay, under Wine"
            left = []
        assert left == [], left
    finally:
        sim.stop()


def test_a_newer_package_upgrades_in_place_keeping_settings_and_identity(machine: Machine) -> None:
    older, newer = _package(), _next_package()
    sim = Simulator(log=None).start()
    try:
        installed = machine.run(["msiexec", "/i", windows_path(older), f"API_URL={sim.url}", "NAME=svc-upgrade",
                                 "INTERVAL=5s", "/qn"], timeout=240)
        assert installed.returncode == 0, without_wine_chatter(installed.stderr)
        enroll = sim.wait_for_request("enroll", 30)
        old_version = ordered_json(enroll.body)["metrics"]["agentVersion"]
        [issued] = sim.agents()
        sim.wait_for_request("heartbeat", 20)

        # An operator upgrades with the newer package alone: the settings
        # given at the first install are kept, and so is the identity.
        upgraded = machine.run(["msiexec", "/i", windows_path(newer), "/qn"], timeout=240)
        assert upgraded.returncode == 0, without_wine_chatter(upgraded.stderr)
        resume = sim.wait_for_request(
            lambda r: r.kind == "resume" and b'"agentVersion":"' + old_version.encode() + b'"' not in r.body, 60)
        assert resume.path == f"/v1/agents/{issued.id}/heartbeat"
        assert ordered_json(resume.body)["metrics"]["agentVersion"] != old_version
        assert len(sim.requests("enroll")) == 1, "the identity was kept"
        first = sim.wait_for_request("heartbeat", 10, after=resume.seq)
        second = sim.wait_for_request("heartbeat", 10, after=first.seq)
        assert 4 < second.monotonic - first.monotonic < 8, "the 5s interval was kept"
        assert machine.image_path() == (f'"C:\\Program Files\\Korvel\\korvel-agent.exe" -api "{sim.url}" '
                                        f'-name "svc-upgrade" -interval "5s"'), machine.image_path()
        assert machine.query().get("STATE") == "4"
        # Wine's removal leaves the service registered, so its command line
        # alone does not show the newer package used the remembered values.
        settings = r"HKLM\SOFTWARE\Korvel\Agent"
        assert [machine.registry_value(settings, name) for name in ("ApiUrl", "Name", "Interval")] == \
            [sim.url, "svc-upgrade", "5s"]

        removed = machine.run(["msiexec", "/x", windows_path(newer), "/qn"], timeout=240)
        assert removed.returncode == 0, without_wine_chatter(removed.stderr)
        assert not machine.installed_exe.exists()
        assert (machine.program_data / "agent.json").exists(), "the identity stays for a later install"
    finally:
        sim.stop()


def _version_of(body: bytes) -> str:
    return ordered_json(body)["metrics"]["agentVersion"]


def test_an_upgrade_keeps_the_operators_service_and_a_disabled_one_stays_stopped(machine: Machine) -> None:
    """The operator disabled the service and asked for a delayed start (as
    the registry holds them; Wine's sc has no config, and its
    ChangeServiceConfig2 keeps no recovery): the upgrade replaces the
    program, keeps both and does not start the service."""
    older, newer = _package(), _next_package()
    release = next_release(machine.platform)
    sim = Simulator(log=None).start()
    try:
        installed = machine.run(["msiexec", "/i", windows_path(older), f"API_URL={sim.url}", "NAME=svc-kept",
                                 "INTERVAL=5s", "/qn"], timeout=240)
        assert installed.returncode == 0, without_wine_chatter(installed.stderr)
        sim.wait_for_request("heartbeat", 30)
        key = rf"HKLM\System\CurrentControlSet\Services\{SERVICE}"
        for name, value in (("Start", "4"), ("DelayedAutostart", "1")):
            machine.run(["reg", "add", key, "/v", name, "/t", "REG_DWORD", "/d", value, "/f"])

        upgraded = machine.run(["msiexec", "/i", windows_path(newer), "/qn"], timeout=240)
        assert upgraded.returncode == 0, without_wine_chatter(upgraded.stderr)
        assert machine.installed_exe.read_bytes() == release.data
        assert [machine.registry_value(key, name) for name in ("Start", "DelayedAutostart")] == ["0x4", "0x1"]
        assert machine.query().get("STATE") == "1", "a disabled service is not started"

        # Enabled again, it runs the new build with the settings and identity kept.
        machine.run(["reg", "add", key, "/v", "Start", "/t", "REG_DWORD", "/d", "2", "/f"])
        before = sim.requests()[-1].seq
        machine.run(["sc", "start", SERVICE])
        resume = sim.wait_for_request("resume", 60, after=before)
        assert _version_of(resume.body) == release.version
        assert len(sim.requests("enroll")) == 1
    finally:
        sim.stop()


def test_an_install_without_api_url_succeeds_and_the_service_takes_the_machines(machine: Machine) -> None:
    """No API_URL and no machine-wide KORVEL_API_URL: the install succeeds,
    the service runs and says what to set; once `setx /M` (here its
    registry value) sets one, the service uses it without a restart, and a
    restart reads it at once, although the service's own environment dates
    from before."""
    package = _package()
    sim = Simulator(log=None).start()
    try:
        installed = machine.run(["msiexec", "/i", windows_path(package), "NAME=svc-nourl", "INTERVAL=5s", "/qn"],
                                timeout=240)
        assert installed.returncode == 0, without_wine_chatter(installed.stderr)
        assert machine.wait_state("4", 20).get("STATE") == "4", machine.log()
        missing = ('Korvel API URL is not set: set it for the machine with "setx /M KORVEL_API_URL '
                   'https://<control plane>" (or install the package again with API_URL=...); the service looks '
                   'for it every 15s')
        wait_until(lambda: missing in machine.log(), 20, "the line that says what to set")

        machine.run(["reg", "add", r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment",
                     "/v", "KORVEL_API_URL", "/d", sim.url, "/f"])
        enroll = sim.wait_for_request("enroll", 60)
        assert enroll.json()["name"] == "svc-nourl"
        assert "Korvel API URL found in the machine's KORVEL_API_URL" in machine.log()

        machine.run(["sc", "stop", SERVICE])
        assert machine.wait_state("1", 20).get("STATE") == "1"
        before = sim.requests()[-1].seq
        machine.run(["sc", "start", SERVICE])
        sim.wait_for_request("resume", 30, after=before)
        assert machine.log().count(missing) == 1, machine.log()
    finally:
        sim.stop()


def test_a_rebuilt_package_of_the_same_version_upgrades_and_keeps_a_newer_self_updated_build(
        machine: Machine, tmp_path: Path) -> None:
    """A package rebuilt with the same version (a new product code) upgrades
    the installed one instead of installing beside it, and the executable
    the agent updated itself to, newer than the package's, stays."""
    package = _package()
    release = next_release(machine.platform)
    msibuild = shutil.which("msibuild")
    if not msibuild:
        pytest.skip("msibuild not found (Debian package msitools)")
    rebuilt = tmp_path / package.name
    shutil.copyfile(package, rebuilt)
    properties = {row["Property"]: row["Value"] for row in _msi_table(package, "Property")}
    old_code, new_code = properties["ProductCode"], "{" + str(uuid.uuid4()).upper() + "}"
    subprocess.run([msibuild, str(rebuilt), "-q",
                    f"UPDATE `Property` SET `Value` = '{new_code}' WHERE `Property` = 'ProductCode'"], check=True)
    sim = Simulator(log=None).start()
    try:
        installed = machine.run(["msiexec", "/i", windows_path(package), f"API_URL={sim.url}", "NAME=svc-same",
                                 "INTERVAL=5s", "/qn"], timeout=240)
        assert installed.returncode == 0, without_wine_chatter(installed.stderr)
        sim.wait_for_request("heartbeat", 30)
        # What a self-update to a newer build leaves: that build in place.
        machine.run(["sc", "stop", SERVICE])
        assert machine.wait_state("1", 20).get("STATE") == "1"
        machine.installed_exe.write_bytes(release.data)

        before = sim.requests()[-1].seq
        upgraded = machine.run(["msiexec", "/i", windows_path(rebuilt), "/qn"], timeout=240)
        assert upgraded.returncode == 0, without_wine_chatter(upgraded.stderr)
        uninstall = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
        assert machine.registry_value(rf"{uninstall}\{new_code}", "DisplayName") == "Korvel Agent"
        assert machine.registry_value(rf"{uninstall}\{old_code}", "DisplayName") is None, "installed beside"
        assert machine.installed_exe.read_bytes() == release.data, "the newer build was put back to the package's"
        resume = sim.wait_for_request("resume", 60, after=before)
        assert _version_of(resume.body) == release.version
    finally:
        sim.stop()
