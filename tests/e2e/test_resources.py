"""The Windows launcher's program file: its resources, its PE header and its imports.

Run with /usr/bin/python3 -m unittest tests/e2e/test_resources.py (pefile from Debian's
python3-pefile). The executable is taken from KELVARD_LAUNCHER_EXE, or else from the
windows-release build; without an executable at the default place the tests are skipped.
"""
import os
import struct
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pefile

ROOT = Path(__file__).resolve().parents[2]
DEFAULT_EXE = ROOT / "build" / "windows-release" / "src" / "window" / "KelvardLauncher.exe"

RT_ICON = pefile.RESOURCE_TYPE["RT_ICON"]
RT_GROUP_ICON = pefile.RESOURCE_TYPE["RT_GROUP_ICON"]
RT_VERSION = pefile.RESOURCE_TYPE["RT_VERSION"]
RT_MANIFEST = pefile.RESOURCE_TYPE["RT_MANIFEST"]
US_ENGLISH = 1033
ICON_SIZES = [16, 24, 32, 48, 64, 72, 96, 128]
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
SETTINGS_2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
SUPPORTED_OS = [
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  # Vista
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # 10 and 11
]

VERSION_STRINGS = {
    "CompanyName": "Kelvard",
    "FileDescription": "Kelvard client launcher",
    "FileVersion": "1.0.0.0",
    "InternalName": "KelvardLauncher",
    "OriginalFilename": "KelvardLauncher.exe",
    "ProductName": "Kelvard",
    "ProductVersion": "1.0.0.0",
}
VOS_NT_WINDOWS32 = 0x40004
VFT_APP = 1

# Runtime libraries that a static link keeps out of the import table.
RUNTIME_DLL_PREFIXES = ("libstdc++", "libgcc", "libwinpthread")
IMAGE_FILE_MACHINE_AMD64 = 0x8664
IMAGE_SUBSYSTEM_WINDOWS_GUI = 2


def launcher_path() -> Path:
    return Path(os.environ.get("KELVARD_LAUNCHER_EXE", DEFAULT_EXE))


def resources(pe, type_id):
    """{resource id: [(language, bytes), ...]} of one resource type."""
    found = {}
    directory = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in directory.entries if directory else []:
        if kind.id != type_id:
            continue
        for entry in kind.directory.entries:
            for language in entry.directory.entries:
                data = pe.get_data(language.data.struct.OffsetToData, language.data.struct.Size)
                found.setdefault(entry.id, []).append((language.id, data))
    return found


def png_header(data: bytes):
    """(width, height, bit depth, colour type) from a PNG's IHDR chunk."""
    length, chunk = struct.unpack_from(">I4s", data, len(PNG_SIGNATURE))
    if chunk != b"IHDR" or length != 13:
        raise AssertionError("PNG without an IHDR chunk first")
    return struct.unpack_from(">IIBB", data, len(PNG_SIGNATURE) + 8)


def icon_group(data: bytes):
    """Entries of an RT_GROUP_ICON directory as dicts; width and height 0 stand for 256."""
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    if (reserved, kind) != (0, 1):
        raise AssertionError(f"not an icon directory: reserved {reserved}, type {kind}")
    if len(data) != 6 + 14 * count:
        raise AssertionError(f"icon directory of {len(data)} bytes for {count} entries")
    entries = []
    for index in range(count):
        width, height, colours, zero, planes, bits, size, ident = struct.unpack_from("<BBBBHHIH", data, 6 + 14 * index)
        entries.append(dict(width=width or 256, height=height or 256, colours=colours, planes=planes, bits=bits,
                            size=size, id=ident))
    return entries


class LauncherExecutableTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        path = launcher_path()
        if not path.is_file():
            if "KELVARD_LAUNCHER_EXE" in os.environ:
                raise AssertionError(f"KELVARD_LAUNCHER_EXE names no file: {path}")
            raise unittest.SkipTest(f"no Windows build at {path}")
        cls.pe = pefile.PE(str(path))

    def single(self, type_id, ident):
        """The bytes of the one resource of that type and id, after checking its language."""
        found = resources(self.pe, type_id)
        self.assertIn(ident, found)
        self.assertEqual(len(found[ident]), 1, f"resource {type_id}/{ident} in several languages")
        language, data = found[ident][0]
        self.assertEqual(language, US_ENGLISH)
        return data

    # --- icon ---------------------------------------------------------------------------

    def test_icon_group_101_is_the_only_group(self):
        self.assertEqual(list(resources(self.pe, RT_GROUP_ICON)), [101])

    def test_icon_group_holds_a_square_png_image_per_size(self):
        group = icon_group(self.single(RT_GROUP_ICON, 101))
        self.assertEqual([entry["width"] for entry in group], ICON_SIZES)
        self.assertEqual(sorted(entry["id"] for entry in group), list(range(1, len(ICON_SIZES) + 1)))
        icons = resources(self.pe, RT_ICON)
        self.assertEqual(sorted(icons), list(range(1, len(ICON_SIZES) + 1)), "icon images outside group 101")
        for entry in group:
            with self.subTest(size=entry["width"]):
                self.assertEqual(entry["height"], entry["width"])
                self.assertEqual((entry["planes"], entry["bits"]), (1, 32))
                data = self.single(RT_ICON, entry["id"])
                self.assertEqual(entry["size"], len(data))
                self.assertTrue(data.startswith(PNG_SIGNATURE), "icon image is not a PNG")
                # 8-bit RGBA: a 32-bit image with alpha.
                self.assertEqual(png_header(data), (entry["width"], entry["width"], 8, 6))

    # --- manifest -----------------------------------------------------------------------

    def manifest(self):
        manifests = resources(self.pe, RT_MANIFEST)
        self.assertEqual(list(manifests), [1], "exactly one manifest, id 1")
        self.assertEqual(len(manifests[1]), 1, "one manifest language only")
        self.assertEqual(manifests[1][0][0], US_ENGLISH)
        return ElementTree.fromstring(manifests[1][0][1].decode("utf-8"))

    def test_manifest_identity_and_description(self):
        assembly = self.manifest()
        self.assertEqual(assembly.tag, ASM_V1 + "assembly")
        self.assertEqual(assembly.get("manifestVersion"), "1.0")
        identity = assembly.find(ASM_V1 + "assemblyIdentity")
        self.assertEqual(dict(identity.attrib), {"version": "1.0.0.0", "processorArchitecture": "amd64",
                                                 "name": "Kelvard.Launcher", "type": "win32"})
        self.assertEqual(assembly.findtext(ASM_V1 + "description"), "Kelvard client launcher")

    def test_manifest_depends_on_common_controls_6(self):
        dependencies = self.manifest().findall(f"{ASM_V1}dependency/{ASM_V1}dependentAssembly/{ASM_V1}assemblyIdentity")
        self.assertEqual(len(dependencies), 1)
        self.assertEqual(dict(dependencies[0].attrib), {
            "type": "win32", "name": "Microsoft.Windows.Common-Controls", "version": "6.0.0.0",
            "processorArchitecture": "*", "publicKeyToken": "6595b64144ccf1df", "language": "*"})

    def test_manifest_runs_as_invoker(self):
        levels = self.manifest().findall(
            f"{ASM_V3}trustInfo/{ASM_V3}security/{ASM_V3}requestedPrivileges/{ASM_V3}requestedExecutionLevel")
        self.assertEqual([dict(level.attrib) for level in levels], [{"level": "asInvoker", "uiAccess": "false"}])

    def test_manifest_lists_the_supported_systems(self):
        systems = self.manifest().findall(f"{COMPATIBILITY}compatibility/{COMPATIBILITY}application/{COMPATIBILITY}supportedOS")
        self.assertEqual([system.get("Id") for system in systems], SUPPORTED_OS)

    def test_manifest_declares_per_monitor_dpi_awareness(self):
        settings = self.manifest().find(f"{ASM_V3}application/{ASM_V3}windowsSettings")
        self.assertIsNotNone(settings)
        self.assertEqual(settings.findtext(SETTINGS_2005 + "dpiAware"), "true/pm")
        # Windows 10 takes the first it knows: the second version, else the first (before 1703).
        awareness = [word.strip() for word in settings.findtext(SETTINGS_2016 + "dpiAwareness").split(",")]
        self.assertEqual(awareness, ["PerMonitorV2", "PerMonitor"])

    # --- version block ------------------------------------------------------------------

    def test_version_block_fixed_part(self):
        self.single(RT_VERSION, 1)
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        for name, value in [("FileVersionMS", 0x10000), ("FileVersionLS", 0), ("ProductVersionMS", 0x10000),
                            ("ProductVersionLS", 0), ("FileFlagsMask", 0x3F), ("FileFlags", 0),
                            ("FileOS", VOS_NT_WINDOWS32), ("FileType", VFT_APP), ("FileSubtype", 0),
                            ("FileDateMS", 0), ("FileDateLS", 0)]:
            with self.subTest(field=name):
                self.assertEqual(getattr(fixed, name), value)

    def test_version_block_strings_and_translation(self):
        tables, translations = [], []
        for info in getattr(self.pe, "FileInfo", [[]])[0]:
            if info.Key == b"StringFileInfo":
                tables += info.StringTable
            elif info.Key == b"VarFileInfo":
                translations += [var.entry for var in info.Var]
        self.assertEqual([table.LangID for table in tables], [b"040904B0"])
        strings = {key.decode(): value.decode() for key, value in tables[0].entries.items()}
        copyright_notice = strings.pop("LegalCopyright", "")
        self.assertEqual(strings, VERSION_STRINGS)
        self.assertIn("Kelvard", copyright_notice)
        self.assertNotIn("\n", copyright_notice)
        self.assertEqual(translations, [{b"Translation": "0x0409 0x04b0"}])

    # --- program file -------------------------------------------------------------------

    def test_every_resource_is_us_english(self):
        for kind in (RT_ICON, RT_GROUP_ICON, RT_MANIFEST, RT_VERSION):
            for ident, languages in resources(self.pe, kind).items():
                with self.subTest(type=kind, id=ident):
                    self.assertEqual([language for language, _ in languages], [US_ENGLISH])

    def test_is_a_64_bit_gui_program(self):
        self.assertEqual(self.pe.FILE_HEADER.Machine, IMAGE_FILE_MACHINE_AMD64)
        self.assertEqual(self.pe.OPTIONAL_HEADER.Magic, pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS)
        self.assertEqual(self.pe.OPTIONAL_HEADER.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI)

    def test_runtime_is_linked_in(self):
        imported = [entry.dll.decode().lower() for entry in self.pe.DIRECTORY_ENTRY_IMPORT]
        self.assertIn("winhttp.dll", imported)
        self.assertIn("kernel32.dll", imported)
        for name in imported:
            with self.subTest(dll=name):
                self.assertFalse(name.startswith(RUNTIME_DLL_PREFIXES), f"needs {name} beside it")


if __name__ == "__main__":
    unittest.main()
