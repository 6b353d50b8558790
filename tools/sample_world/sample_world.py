#!/usr/bin/env python3
"""The sample world of the setup program: its products as CDN builds, the version service's lists,
product configurations, a test CA with host certificates, and nginx serving all of it on loopback.

    sample_world.py build WORLD [--ca DIR] [--products bts,agent,prl] [--size PRODUCT=BYTES ...]
                          [--prl-size SIZE] [--build PRODUCT=NUMBER ...] [--program BUNDLE]
                          [--deep-file PRODUCT=LENGTH ...]
                          [--vesk-driver PROGRAM] [--program-executable BUILD=PROGRAM ...]
                          [--tamper PRODUCT ...] [--foreign-signer PRODUCT ...] [--agent-scenario JSON]
    sample_world.py serve WORLD [--limit-rate RATE] [--geo CODE]

build writes
  WORLD/products/<p>/                  the product's files: the tree an install must equal
  WORLD/build/<p>/                     tools/cdn_tree's build of that folder (cdn/, model.txt)
  WORLD/cdn/tpr/<p>                    a link to the build's CDN tree
  WORLD/cdn/tpr/configs/data/xx/yy/<k> product configurations, named by their MD5 key
  CA (--ca, default WORLD/ca)          ca.pem/ca.key, made once and kept; signer.pem/.key (code)
  WORLD/hosts/host.pem, host.key       the version service's certificate, certified by the CA
  WORLD/world.json                     what serve and tests read: products, rows, keys, builds

serve picks free loopback ports, writes WORLD/service/<p>/versions and cdns naming them, and runs
Debian's nginx from a temporary prefix: https version service at "<region>.versions.localhost:<port>"
and, for China, "cn.cn-versions.localhost:<port>" (WORLD/service), the http CDN and configuration
hosts (WORLD/cdn; --limit-rate throttles the CDN), and the link service's "/geoip" (204 with the geo headers of --geo, default US). Its access log is
WORLD/logs/access.log, one line per request: port, request, range, status, body bytes. It prints
one JSON line of ports and paths once everything listens, and stops when standard input closes.

Products are the table PRODUCTS: add one with a maker of its folder, its build number, tags, rows and
whether it has a product configuration. A maker is make(folder, product, world): it fills the empty
folder with the product's files; product is its row of the table ("size" set by --size), world["ca"]
the CA folder, whose "signer" signs code (tools/codesign/codesign-fixture.sh sign PROGRAM CA signer).

"bts" is the setup program's own bundle (--program, "Parlon Setup.app") at its own build (4232),
signed; with --build bts=4300 the same bundle with the program built as 2.0.0.4300 (the build tree's
target parlon_setup_4300, beside the bundle), for the self-update road; --program-executable
4300=PATH serves another executable as that build (a program that claims a build it is not).
Without --program, generated files. --tamper PRODUCT changes one byte of the product's largest file
after signing; --foreign-signer PRODUCT signs it under a CA of its own (WORLD/foreign-ca). "agent" is the
stand-in Agent (tools/agent_standin/) as a signed Agent.app and Agent.<build>/Agent.app, each with
an Agent.scenario.json beside it: jobs on, and with --vesk-driver its installs run that program's
"update" against this world (WORLD/service lists, written by serve) instead of scripted figures;
--agent-scenario adds its members to that scenario (bench/install_launch.py sets the stand-in's pace).
--size adds a resource of that many random bytes to the Agent's bundles, or to "prl"'s; --prl-size
gives "prl"'s as 200M, 64K or bytes (default 2M). world.json keeps each product's size in bytes.
--deep-file PRODUCT=LENGTH adds a small file to the product whose path below its folder is LENGTH
bytes (under "Data/", outside its bundles): an install folder too long for it fails once installing.
"""
import ctypes
import hashlib
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
FIXTURE = os.path.join(TOOLS, "codesign", "codesign-fixture.sh")
REGIONS = ["us", "eu", "kr", "cn"]
# Below every real system version: listed, never taken.
FROZEN_ROWS = ["macos-x86-0.1"]
CONFIG_PATH = "tpr/configs/data"


def random_file(path, size, rng):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 1 << 20)
            f.write(rng.randbytes(n))
            left -= n


def info_plist(path, executable, identifier, version):
    import plistlib
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        plistlib.dump({"CFBundleExecutable": executable, "CFBundleIdentifier": identifier,
                       "CFBundleVersion": version, "CFBundleShortVersionString": version}, f)


def make_generated(app, executable, identifier):
    """A bundle of generated files: a property list, an executable and resources of random bytes."""
    def make(folder, product, world):
        rng = random.Random(product["build"])
        base = os.path.join(folder, app, "Contents")
        info_plist(os.path.join(base, "Info.plist"), executable, identifier, "1.0.0.%d" % product["build"])
        random_file(os.path.join(base, "MacOS", executable), product.get("size", 300000), rng)
        for i in range(6):
            random_file(os.path.join(base, "Resources", "res%02d.bin" % i), rng.randrange(1, 90000), rng)
    return make


def sign(bundle, world):
    run(["sh", FIXTURE, "sign", bundle, world["ca"], "signer"])


def own_build(bundle):
    """The build number of a program bundle, from its property list."""
    import plistlib
    with open(os.path.join(bundle, "Contents", "Info.plist"), "rb") as f:
        return int(plistlib.load(f).get("CFBundleVersion", "0").rsplit(".", 1)[-1])


def program_built_as(source, build, world):
    """The setup program's executable built as the given build: the bundle's own when it is of that
    build, else the one --program-executable names, else the twin the build tree makes beside the
    bundle (target parlon_setup_<build>)."""
    import plistlib
    with open(os.path.join(source, "Contents", "Info.plist"), "rb") as f:
        own = plistlib.load(f).get("CFBundleVersion", "")
    executable = os.path.join(source, "Contents", "MacOS", "Parlon Setup")
    if own.rsplit(".", 1)[-1] == str(build):
        return executable, own
    given = world.get("program_executables", {}).get(str(build))
    if given:
        return given, own.rsplit(".", 1)[0] + ".%d" % build
    twin = os.path.join(os.path.dirname(os.path.abspath(source)), "tools", "sample_world", "builds", str(build),
                        "Parlon Setup")
    version = own.rsplit(".", 1)[0] + ".%d" % build
    built = False
    if os.path.isfile(twin):
        with open(twin, "rb") as f:
            built = version.encode() + b"\0" in f.read()  # the version text it was compiled with
    if not built:
        raise SystemExit("no setup program built as %s beside %s (build the target parlon_setup_%d)" % (version, source, build))
    return twin, version


def make_program(folder, product, world):
    """The setup program's bundle as built for the product's build (its twin of that build where the
    bundle is of another), its version set to that build, signed."""
    source = world.get("program")
    if not source:
        return make_generated("Parlon Setup.app", "Parlon Setup", "net.parlon.bootstrapper")(folder, product, world)
    import plistlib
    executable, version = program_built_as(source, product["build"], world)
    app = os.path.join(folder, "Parlon Setup.app")
    shutil.copytree(source, app, symlinks=True, ignore=shutil.ignore_patterns("_CodeSignature"))
    shutil.copy2(executable, os.path.join(app, "Contents", "MacOS", "Parlon Setup"))
    path = os.path.join(app, "Contents", "Info.plist")
    with open(path, "rb") as f:
        info = plistlib.load(f)
    for key in ("CFBundleVersion", "OstrelFileVersion"):
        info[key] = version
    with open(path, "wb") as f:
        plistlib.dump(info, f)
    # The world's programs are signed under its CA: the bundle trusts it.
    resources = os.path.join(app, "Contents", "Resources")
    os.makedirs(resources, exist_ok=True)
    shutil.copyfile(os.path.join(world["ca"], "ca.pem"), os.path.join(resources, "anchors.pem"))
    sign(app, world)


def make_agent(folder, product, world):
    """The stand-in Agent as Agent.app and Agent.<build>/Agent.app, signed, scenario beside each."""
    # Outlives the program that starts it, as an Agent does; ends after ten idle minutes if left.
    scenario = {"jobs": True, "self_update": [], "outlive_parent": True, "idle": 600}
    if world.get("vesk_driver"):
        scenario["engine"] = {"driver": world["vesk_driver"], "world": world["world"]}
    scenario.update(world.get("agent_scenario", {}))
    for base in (folder, os.path.join(folder, "Agent.%d" % product["build"])):
        app = os.path.join(base, "Agent.app")
        info_plist(os.path.join(app, "Contents", "Info.plist"), "Agent", "net.parlon.agent",
                   "1.0.0.%d" % product["build"])
        program = os.path.join(app, "Contents", "MacOS", "Agent")
        os.makedirs(os.path.dirname(program))
        shutil.copyfile(os.path.join(TOOLS, "agent_standin", "agent_standin.py"), program)
        os.chmod(program, 0o755)
        if "size" in product:
            random_file(os.path.join(app, "Contents", "Resources", "payload.bin"), product["size"],
                        random.Random(product["build"]))
        sign(app, world)
        with open(os.path.join(base, "Agent.scenario.json"), "w") as f:
            json.dump(scenario, f, indent=1, sort_keys=True)


def make_desktop(folder, product, world):
    """The desktop stand-in's bundle, with a resource of "size" random bytes (--prl-size), signed."""
    sys.path.insert(0, os.path.join(TOOLS, "desktop_standin"))
    import make_bundle
    app = make_bundle.make(folder, "1.0.0.%d" % product["build"])
    if product.get("size"):
        random_file(os.path.join(app, "Contents", "Resources", "payload.bin"), product["size"],
                    random.Random(product["build"]))
    sign(app, world)


# The desktop application's size when --prl-size is not given: small, so that a run stays quick.
DEFAULT_PRL_SIZE = "2M"


def parse_size(text):
    """Bytes of "200M", "64K", "1G" (powers of 1024) or a plain number; SystemExit when malformed."""
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    t = text.strip().upper().rstrip("B").rstrip("I")
    scale = units.get(t[-1:], 1)
    digits = t[:-1] if t[-1:] in units else t
    if not digits.isdigit():
        raise SystemExit("not a size: %r (bytes, or a number with K, M or G)" % text)
    return int(digits) * scale


def deep_file(folder, length):
    """A small file whose path below folder is length bytes, in folders of at most 200 characters."""
    tail = "deepest.txt"
    chain = "Data"
    target = length - 1 - len(tail)
    if target < len(chain):
        raise SystemExit("--deep-file wants a length of at least %d" % (len(chain) + 1 + len(tail)))
    while len(chain) < target:
        left = target - len(chain) - 1
        step = min(200, left)
        if left - step == 1:  # the next folder would have no name
            step -= 1
        chain += "/" + "d" * step
    os.makedirs(os.path.join(folder, chain))
    with open(os.path.join(folder, chain, tail), "w") as f:
        f.write("the deepest file of this product\n")
    assert len(os.path.join(chain, tail)) == length


def folder_size(folder):
    return sum(os.path.getsize(os.path.join(top, n)) for top, _, names in os.walk(folder) for n in names)


def config_of(tags):
    return {"all": {"config": {"update_method": "containerless_vdlx"}},
            "platform": {"mac": {"config": {"tags": tags}}}}


PRODUCTS = {
    "bts": {"build": 4232, "make": make_program,
            "tags": ["OSX"], "config": False, "rows": ["prl"] + FROZEN_ROWS},
    "agent": {"build": 7101, "make": make_agent,
              "tags": ["OSX", "x86_64"], "config": True, "rows": REGIONS + FROZEN_ROWS},
    "prl": {"build": 30105, "make": make_desktop, "tags": ["OSX", "x86_64"], "config": True, "rows": REGIONS},
}


def options(argv, known):
    values, rest = {}, []
    i = 0
    while i < len(argv):
        if argv[i] in known:
            values.setdefault(argv[i], []).append(argv[i + 1])
            i += 2
        else:
            rest.append(argv[i])
            i += 1
    return values, rest


def run(argv):
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        sys.stderr.write(done.stdout.decode(errors="replace"))
        raise SystemExit("failed: " + " ".join(argv))


def make_ca(folder):
    """The CA and code signer once per folder, kept for every later world made with them. Made aside
    and renamed into place, so that worlds built at the same time agree on one."""
    if os.path.exists(os.path.join(folder, "signer.pem")):
        return
    parent = os.path.dirname(os.path.abspath(folder))
    os.makedirs(parent, exist_ok=True)
    made = tempfile.mkdtemp(prefix=".ca-", dir=parent)
    try:
        run(["sh", FIXTURE, "ca", made, "ca", "/O=Parlon Sample World/CN=Sample World CA"])
        run(["sh", FIXTURE, "leaf", made, "signer", "/O=Parlon Example Games/CN=Sample Signer", "ca"])
        os.chmod(made, 0o755)
        os.rename(made, folder)
    except OSError:
        if not os.path.exists(os.path.join(folder, "signer.pem")):
            raise
    finally:
        shutil.rmtree(made, ignore_errors=True)


def make_host_certificate(ca, folder):
    os.makedirs(folder, exist_ok=True)
    key, csr, pem = (os.path.join(folder, "host." + e) for e in ("key", "csr", "pem"))
    run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", key])
    run(["openssl", "req", "-new", "-key", key, "-subj", "/CN=versions.localhost", "-out", csr])
    ext = os.path.join(folder, "host.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName = DNS:*.versions.localhost, DNS:*.cn-versions.localhost, DNS:localhost, IP:127.0.0.1\n"
                "extendedKeyUsage = serverAuth\n")
    # A serial of its own: worlds made at the same time share the CA but write nothing into it.
    serial = str(random.SystemRandom().getrandbits(62))
    run(["openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(ca, "ca.pem"), "-CAkey",
         os.path.join(ca, "ca.key"), "-set_serial", serial, "-days", "3650", "-extfile", ext, "-out", pem])


def first_row(path):
    with open(path) as f:
        lines = [l.rstrip("\n") for l in f if l.strip() and not l.startswith("#") and "!" not in l]
    return lines[0].split("|")


def signed_by(makers, world, name, foreign):
    """The makers' settings for one product: those of a signer of a CA of its own (same organisation,
    not trusted by the world's programs) when the product is among --foreign-signer."""
    if name not in foreign:
        return makers
    ca = os.path.join(world, "foreign-ca")
    make_ca(ca)
    return dict(makers, ca=ca)


def tamper(folder):
    """Changes one byte in the middle of the product's largest file after it was signed."""
    files = [os.path.join(d, f) for d, _, names in os.walk(folder) for f in names
             if "_CodeSignature" not in d and not os.path.islink(os.path.join(d, f))]
    path = max(files, key=os.path.getsize)
    with open(path, "r+b") as f:
        f.seek(os.path.getsize(path) // 2)
        byte = f.read(1)
        f.seek(-1, 1)
        f.write(bytes([byte[0] ^ 0x01]))


def build(argv):
    values, rest = options(argv, {"--ca", "--products", "--size", "--prl-size", "--build", "--program",
                                  "--vesk-driver", "--program-executable", "--tamper", "--foreign-signer",
                                  "--agent-scenario", "--deep-file"})
    world = os.path.abspath(rest[0])
    ca = os.path.abspath(values.get("--ca", [os.path.join(world, "ca")])[0])
    names = values.get("--products", [",".join(PRODUCTS)])[0].split(",")
    sizes = dict(s.split("=") for s in values.get("--size", []))
    sizes.setdefault("prl", str(parse_size(values.get("--prl-size", [DEFAULT_PRL_SIZE])[-1])))
    builds = dict(s.split("=") for s in values.get("--build", []))
    deep = {}
    for text in values.get("--deep-file", []):
        name, _, length = text.partition("=")
        if not length.isdigit():
            raise SystemExit("--deep-file wants PRODUCT=LENGTH: %r" % text)
        deep[name] = int(length)
    make_ca(ca)
    make_host_certificate(ca, os.path.join(world, "hosts"))
    state = {"ca": ca, "products": {}}
    makers = {"ca": ca, "world": world}
    for option, key in (("--program", "program"), ("--vesk-driver", "vesk_driver")):
        if option in values:
            makers[key] = os.path.abspath(values[option][0])
    for text in values.get("--agent-scenario", []):
        try:
            extra = json.loads(text)
        except ValueError:
            extra = None
        if not isinstance(extra, dict):
            raise SystemExit("--agent-scenario wants a JSON object: %r" % text)
        makers.setdefault("agent_scenario", {}).update(extra)
    makers["program_executables"] = {b: os.path.abspath(p) for b, p in
                                     (s.split("=", 1) for s in values.get("--program-executable", []))}
    for name in names:
        product = dict(PRODUCTS[name])
        if name in sizes:
            product["size"] = int(sizes[name])
        if name in builds:
            product["build"] = int(builds[name])
        elif name == "bts" and makers.get("program"):
            product["build"] = own_build(makers["program"])
        folder = os.path.join(world, "products", name)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        product["make"](folder, product, signed_by(makers, world, name, values.get("--foreign-signer", [])))
        if name in deep:
            deep_file(folder, deep[name])
        if name in values.get("--tamper", []):
            tamper(folder)
        out = os.path.join(world, "build", name)
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        tags = ",".join("%s:%d" % (t, i + 1) for i, t in enumerate(product["tags"]))
        subprocess.run([sys.executable, os.path.join(TOOLS, "cdn_tree", "write_cdn_tree.py"), "build",
                        os.path.join(out, "cdn"), "tpr/" + name, "--from", folder, "--tags", tags,
                        "--build-id", str(product["build"]), "--seed", str(product["build"]),
                        "--patch-archives", "1", "--loose", "2", "--files", "4"], check=True)
        row = first_row(os.path.join(out, "cdn", "versions"))
        link = os.path.join(world, "cdn", "tpr", name)
        os.makedirs(os.path.dirname(link), exist_ok=True)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(os.path.join(out, "cdn", "tpr", name), link)
        config_key = ""
        if product["config"]:
            text = json.dumps(config_of(product["tags"]), sort_keys=True).encode()
            config_key = hashlib.md5(text).hexdigest()
            path = os.path.join(world, "cdn", CONFIG_PATH, config_key[0:2], config_key[2:4], config_key)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(text)
        state["products"][name] = {"build": product["build"], "build_config": row[1], "cdn_config": row[2],
                                   "keyring": row[3], "product_config": config_key, "rows": product["rows"],
                                   "tags": product["tags"], "folder": folder, "size": folder_size(folder)}
    with open(os.path.join(world, "world.json"), "w") as f:
        json.dump(state, f, indent=1, sort_keys=True)
    print(world)


def free_ports(count):
    sockets, ports = [], []
    for _ in range(count):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        sockets.append(s)
        ports.append(s.getsockname()[1])
    for s in sockets:
        s.close()
    return ports


def write_lists(world, state, ports):
    for name, p in state["products"].items():
        folder = os.path.join(world, "service", name)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "versions"), "w") as f:
            f.write("Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16|KeyRing!HEX:16|BuildId!DEC:4|"
                    "VersionsName!String:0|ProductConfig!HEX:16\n## seqn = %d\n" % p["build"])
            for region in p["rows"]:
                f.write("%s|%s|%s|%s|%d|1.0.0.%d|%s\n" % (region, p["build_config"], p["cdn_config"], p["keyring"],
                                                          p["build"], p["build"], p["product_config"]))
        with open(os.path.join(folder, "cdns"), "w") as f:
            f.write("Name!STRING:0|Path!STRING:0|Hosts!STRING:0|Servers!STRING:0|ConfigPath!STRING:0\n"
                    "## seqn = %d\n" % p["build"])
            for region in REGIONS:
                row = (region, name, ports["config"], ports["cdn"], CONFIG_PATH)
                f.write("%s|tpr/%s|127.0.0.1:%d|http://127.0.0.1:%d/|%s\n" % row)


def nginx_conf(world, prefix, ports, limit_rate, geo):
    hosts = os.path.join(world, "hosts")
    limit = "limit_rate %s;" % limit_rate if limit_rate else ""
    return """daemon off; master_process off; pid {prefix}/nginx.pid; error_log {prefix}/error.log;
events {{ worker_connections 512; }}
http {{
  log_format world '$server_port "$request" "$http_range" $status $body_bytes_sent';
  access_log {world}/logs/access.log world;
  default_type application/octet-stream;
  client_body_temp_path {prefix}/b; proxy_temp_path {prefix}/p; fastcgi_temp_path {prefix}/f;
  uwsgi_temp_path {prefix}/u; scgi_temp_path {prefix}/s;
  server {{ listen 127.0.0.1:{versions} ssl; server_name .versions.localhost;
           ssl_certificate {hosts}/host.pem; ssl_certificate_key {hosts}/host.key;
           root {world}/service; }}
  server {{ listen 127.0.0.1:{cdn}; root {world}/cdn; {limit} }}
  server {{ listen 127.0.0.1:{config}; root {world}/cdn; }}
  server {{ listen 127.0.0.1:{link};
           location = /geoip {{ add_header X-Geoip-Country {geo} always; add_header X-Geoip-Region {geo} always;
                                return 204; }}
           location / {{ return 404; }} }}
}}
""".format(prefix=prefix, world=world, hosts=hosts, limit=limit, geo=geo, **ports)


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def end_with_parent():
    """nginx goes when serve goes, however it goes."""
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except OSError:
        pass


def serve(argv):
    values, rest = options(argv, {"--limit-rate", "--geo"})
    world = os.path.abspath(rest[0])
    with open(os.path.join(world, "world.json")) as f:
        state = json.load(f)
    names = ["versions", "cdn", "config", "link"]
    os.makedirs(os.path.join(world, "logs"), exist_ok=True)
    open(os.path.join(world, "logs", "access.log"), "w").close()
    prefix = tempfile.mkdtemp(prefix="sample-world-nginx-")
    conf = os.path.join(prefix, "nginx.conf")
    pid_file = os.path.join(prefix, "nginx.pid")
    nginx = None
    try:
        # A free port can be taken by another server between the probe and nginx's bind; nginx then
        # retries its bind and exits, while the port answers for the other server. Only the pid file,
        # written once every socket is bound, says the ports are nginx's own.
        for _ in range(8):
            ports = dict(zip(names, free_ports(len(names))))
            write_lists(world, state, ports)
            with open(conf, "w") as f:
                f.write(nginx_conf(world, prefix, ports, values.get("--limit-rate", [""])[0],
                                   values.get("--geo", ["US"])[0]))
            if os.path.exists(pid_file):
                os.remove(pid_file)
            nginx = subprocess.Popen(["/usr/sbin/nginx", "-e", os.path.join(prefix, "error.log"), "-p", prefix,
                                      "-c", conf], stdin=subprocess.DEVNULL, preexec_fn=end_with_parent)
            deadline = time.monotonic() + 60
            while nginx.poll() is None and time.monotonic() < deadline and not (
                    os.path.exists(pid_file) and all(listening(p) for p in ports.values())):
                time.sleep(0.05)
            if nginx.poll() is None and time.monotonic() < deadline:
                break
            stop(nginx)
        else:
            with open(os.path.join(prefix, "error.log")) as f:
                sys.stderr.write(f.read())
            return 1
        print(json.dumps({"ports": ports, "domain": "versions.localhost:%d" % ports["versions"],
                          "link_host": "127.0.0.1:%d" % ports["link"], "ca": os.path.join(state["ca"], "ca.pem"),
                          "access_log": os.path.join(world, "logs", "access.log"), "world": world}), flush=True)
        while sys.stdin.buffer.read(65536):
            pass
        return 0
    finally:
        if nginx is not None:
            stop(nginx)
        shutil.rmtree(prefix, ignore_errors=True)


def stop(nginx):
    if nginx.poll() is None:
        nginx.terminate()
        try:
            nginx.wait(10)
        except subprocess.TimeoutExpired:
            nginx.kill()
            nginx.wait()


def usage_error(argv):
    """What is wrong with a command line, before anything is built or served; None when nothing."""
    known = {"build": {"--ca", "--products", "--size", "--prl-size", "--build", "--program", "--vesk-driver",
                       "--program-executable", "--tamper", "--foreign-signer", "--agent-scenario", "--deep-file"},
             "serve": {"--limit-rate", "--geo"}}[argv[0]]
    i, worlds = 1, []
    while i < len(argv):
        if argv[i] in known:
            if i + 1 >= len(argv):
                return "%s needs a value" % argv[i]
            i += 2
            continue
        if argv[i].startswith("-"):
            return "unknown option %s" % argv[i]
        worlds.append(argv[i])
        i += 1
    if len(worlds) != 1:
        return "one WORLD folder is needed"
    if argv[0] == "serve" and not os.path.isfile(os.path.join(worlds[0], "world.json")):
        return "%s holds no world.json: build it first" % worlds[0]
    return None


if __name__ == "__main__":
    if any(a in ("--help", "-h") for a in sys.argv[1:]):
        sys.stdout.write(__doc__)
        sys.exit(0)
    if len(sys.argv) < 3 or sys.argv[1] not in ("build", "serve"):
        sys.stderr.write(__doc__)
        sys.exit(2)
    problem = usage_error(sys.argv[1:])
    if problem:
        sys.stderr.write("sample_world.py %s: %s (see --help)\n" % (sys.argv[1], problem))
        sys.exit(2)
    sys.exit(build(sys.argv[2:]) if sys.argv[1] == "build" else serve(sys.argv[2:]))
