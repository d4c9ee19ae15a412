"""cmake --install into a temporary prefix, then a program outside the tree is built against the
installed header and library, once through pkg-config and once through find_package, and run.

Run by ctest (tests/install/CMakeLists.txt) with the build tree, cmake and the compiler given:
    KW_BUILD_DIR=... KW_CMAKE=... KW_CXX=... KW_VERSION=... /usr/bin/python3 test_install.py
"""
import glob
import os
import shlex
import shutil
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ.get("KW_BUILD_DIR", "build/linux")
CMAKE = os.environ.get("KW_CMAKE", "cmake")
CXX = os.environ.get("KW_CXX", "c++")
VERSION = os.environ.get("KW_VERSION", "0.1.0")
# The build's own compiler flags: under the sanitizer presets the library needs a program built
# with the same sanitizer.
CXX_FLAGS = os.environ.get("KW_CXX_FLAGS", "")
HERE = os.path.dirname(os.path.abspath(__file__))

EXPECTED_OUTPUT = ("kwCPPInitialize 1\n"
                   "escaped a\\(b\\)\\{c\\}\\\\d\n"
                   "node made\n"
                   "read back x}(y\n"
                   "ping method 50, peer flag 0x10000, timeout code 12\n")


def run(argv, **kwargs):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300,
                       **kwargs)
    if r.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s" % (" ".join(argv), r.returncode,
                                                       r.stdout.decode(errors="replace")))
    return r.stdout.decode()


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="kw-install-")
        cls.prefix = os.path.join(cls.work, "prefix")
        run([CMAKE, "--install", BUILD_DIR, "--prefix", cls.prefix])
        pcs = glob.glob(os.path.join(cls.prefix, "lib*", "**", "pkgconfig", "kwDllNode.pc"),
                        recursive=True)
        if len(pcs) != 1:
            raise AssertionError("one kwDllNode.pc expected, found %r" % pcs)
        cls.pkgconfig_dir = os.path.dirname(pcs[0])
        cls.libdir = os.path.dirname(cls.pkgconfig_dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def pkg_config(self, *args):
        env = dict(os.environ, PKG_CONFIG_PATH=self.pkgconfig_dir)
        env.pop("PKG_CONFIG_LIBDIR", None)
        return run(["pkg-config", *args, "kwDllNode"], env=env).split()

    def test_the_tree_holds_what_users_need(self):
        major, minor, _ = VERSION.split(".")
        soname = "libkwDllNode.so.%s.%s" % (major, minor) if major == "0" else \
            "libkwDllNode.so.%s" % major
        for path in ("include/kwDllNode.h", "bin/kwping", "bin/demoCPPNode",
                     "share/man/man1/kwping.1"):
            with self.subTest(path):
                self.assertTrue(os.path.isfile(os.path.join(self.prefix, path)), path)
        library = os.path.join(self.libdir, "libkwDllNode.so." + VERSION)
        self.assertTrue(os.path.isfile(library))
        self.assertEqual(os.readlink(os.path.join(self.libdir, soname)),
                         "libkwDllNode.so." + VERSION)
        self.assertEqual(os.readlink(os.path.join(self.libdir, "libkwDllNode.so")), soname)
        dynamic = run(["readelf", "-d", library])
        self.assertIn("Library soname: [%s]" % soname, dynamic)
        # The installed programs find the installed library wherever the prefix lies.
        for program in ("kwping",):
            with self.subTest(program):
                out = run([os.path.join(self.prefix, "bin", program), "--version"],
                          env={"PATH": "/usr/bin:/bin"})
                self.assertEqual(out, "%s %s\n" % (program, VERSION))
        needed = run(["readelf", "-d", os.path.join(self.prefix, "bin", "demoCPPNode")])
        self.assertIn("Shared library: [%s]" % soname, needed)
        self.assertIn("$ORIGIN/", needed)
        # Only the library's own header: nothing internal is installed.
        self.assertEqual(os.listdir(os.path.join(self.prefix, "include")), ["kwDllNode.h"])

    def test_pkg_config(self):
        self.assertEqual(self.pkg_config("--modversion"), [VERSION])
        out = os.path.join(self.work, "consumer-pc")
        libdir = self.pkg_config("--variable=libdir")[0]
        self.assertEqual(os.path.realpath(libdir), os.path.realpath(self.libdir))
        run([CXX, "-std=c++17", *shlex.split(CXX_FLAGS), os.path.join(HERE, "consumer", "main.cpp"),
             "-o", out, *self.pkg_config("--cflags", "--libs"), "-Wl,-rpath," + libdir])
        self.assertEqual(run([out]), EXPECTED_OUTPUT)

    def test_find_package(self):
        build = os.path.join(self.work, "consumer-cmake")
        run([CMAKE, "-S", os.path.join(HERE, "consumer"), "-B", build,
             "-DCMAKE_PREFIX_PATH=" + self.prefix, "-DCMAKE_CXX_COMPILER=" + CXX,
             "-DCMAKE_CXX_FLAGS=" + CXX_FLAGS, "-DCMAKE_EXE_LINKER_FLAGS=" + CXX_FLAGS,
             "-DCMAKE_FIND_PACKAGE_NO_SYSTEM_PACKAGE_REGISTRY=ON",
             "-DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON"])
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            cache = f.read()
        self.assertIn("kwDllNode_DIR:PATH=" + os.path.join(self.libdir, "cmake", "kwDllNode"),
                      cache)
        run([CMAKE, "--build", build])
        self.assertEqual(run([os.path.join(build, "consumer")]), EXPECTED_OUTPUT)


if __name__ == "__main__":
    unittest.main(verbosity=2)
