"""The development certificate that scripts/dev-cert.sh makes for run.sh: a development CA,
limited to loopback names, whose key is gone once it has signed the server certificate that the
service serves. Checked with OpenSSL and with NSS's own tools, since the browsers' stores are NSS
databases."""
import datetime
import os
import re
import shutil
import signal
import stat
import subprocess

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from tavolu_service import wait_until

SOURCE_DIR = os.environ.get("TAVOLU_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
DEV_CERT = os.path.join(SOURCE_DIR, "scripts", "dev-cert.sh")
CA, CRT, KEY = "tavolu-dev-ca.crt", "ORVServerCert.crt", "ORVServerCert.key"


def old_run_sh_certificate(folder):
    """The self-signed certificate and key that run.sh made before the development CA."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "825", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1",
                    "-keyout", os.path.join(folder, KEY), "-out", os.path.join(folder, CRT)],
                   check=True, capture_output=True)


# An openssl that does what the real one does, except at the signing step (the one call that
# reads the CA key): "keep" copies the CA key out for a test, "fail" fails, "hang" waits to be
# stopped there.
OPENSSL_AT_SIGNING = """#!/bin/sh
prev=
for a in "$@"; do
  if [ "$prev" = -CAkey ]; then
    case "$AT_SIGNING" in
      keep) cp "$a" "$KEPT_CA_KEY" ;;
      fail) exit 1 ;;
      hang) : >"$SIGNING_MARK"; exec sleep 60 ;;
    esac
  fi
  prev=$a
done
exec /usr/bin/openssl "$@"
"""


class DevCert:
    """One run of dev-cert.sh for folder `work`, with a temporary folder of its own (TMPDIR) that
    shows whether it was cleaned up; at_signing puts the openssl above on its PATH."""

    def __init__(self, base, at_signing=None):
        self.base = base
        self.work = base / "work"
        self.tmp = base / "tmp"
        self.tmp.mkdir(exist_ok=True)
        self.env = {**os.environ, "TMPDIR": str(self.tmp), "KEPT_CA_KEY": str(base / "kept-ca.key"),
                    "SIGNING_MARK": str(base / "signing")}
        if at_signing:
            bin_dir = base / "bin"
            bin_dir.mkdir(exist_ok=True)
            (bin_dir / "openssl").write_text(OPENSSL_AT_SIGNING)
            (bin_dir / "openssl").chmod(0o755)
            self.env.update(PATH=f"{bin_dir}:{os.environ['PATH']}", AT_SIGNING=at_signing)

    def start(self):
        # A session of its own, as a terminal's foreground job: a stop reaches the whole group.
        return subprocess.Popen(["bash", DEV_CERT, str(self.work)], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)

    def run(self):
        p = self.start()
        out, err = p.communicate(timeout=120)
        return p.returncode, out.decode() + err.decode()

    def path(self, name):
        return str(self.work / name)

    def cert(self, name):
        with open(self.path(name), "rb") as f:
            return x509.load_pem_x509_certificate(f.read())


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    dev = DevCert(tmp_path_factory.mktemp("made"))
    status, text = dev.run()
    assert status == 0, text
    return dev, text


def assert_issued_by(crt, ca):
    assert crt.issuer == ca.subject
    ca.public_key().verify(crt.signature, crt.tbs_certificate_bytes, padding.PKCS1v15(),
                           crt.signature_hash_algorithm)


def ext(cert, kind):
    return cert.extensions.get_extension_for_class(kind)


def test_the_ca_may_only_sign_for_loopback_names(made):
    dev, text = made
    ca = dev.cert(CA)
    assert ca.subject == ca.issuer
    assert ext(ca, x509.BasicConstraints).critical and ext(ca, x509.BasicConstraints).value.ca
    usage = ext(ca, x509.KeyUsage)
    assert usage.critical and usage.value.key_cert_sign and usage.value.crl_sign
    assert not usage.value.digital_signature and not usage.value.key_encipherment
    constraints = ext(ca, x509.NameConstraints)
    assert constraints.critical and constraints.value.excluded_subtrees is None
    assert {str(n.value) for n in constraints.value.permitted_subtrees} == {"localhost", "127.0.0.0/8", "::1/128"}
    assert ca.public_key().key_size >= 2048
    assert dev.path(CA) in text and "trust it" in text


def test_the_server_certificate_is_an_end_entity_signed_by_the_ca(made):
    dev, _ = made
    ca, crt = dev.cert(CA), dev.cert(CRT)
    assert_issued_by(crt, ca)
    constraints = ext(crt, x509.BasicConstraints)
    assert constraints.critical and not constraints.value.ca
    usage = ext(crt, x509.KeyUsage).value
    assert usage.digital_signature and usage.key_encipherment and not usage.key_cert_sign
    assert list(ext(crt, x509.ExtendedKeyUsage).value) == [ExtendedKeyUsageOID.SERVER_AUTH]
    names = ext(crt, x509.SubjectAlternativeName).value
    assert names.get_values_for_type(x509.DNSName) == ["localhost"]
    assert [str(a) for a in names.get_values_for_type(x509.IPAddress)] == ["127.0.0.1", "::1"]
    assert crt.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value == "localhost"
    assert crt.public_key().key_size >= 2048
    # The service loads the key as a traditional RSA key; only its owner reads it.
    with open(dev.path(KEY), "rb") as f:
        pem = f.read()
    assert pem.startswith(b"-----BEGIN RSA PRIVATE KEY-----")
    assert serialization.load_pem_private_key(pem, None).public_key().public_numbers() == \
        crt.public_key().public_numbers()
    assert stat.S_IMODE(os.stat(dev.path(KEY)).st_mode) == 0o600
    assert openssl(["verify", "-CAfile", dev.path(CA), "-verify_hostname", "localhost", dev.path(CRT)]) == \
        (0, dev.path(CRT) + ": OK")
    assert openssl(["verify", "-CAfile", dev.path(CA), "-verify_ip", "::1", dev.path(CRT)])[0] == 0


def private_keys_under(folder):
    keys = []
    for root, _, files in os.walk(folder):
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                data = f.read()
            start = data.find(b"-----BEGIN")
            while start >= 0:
                end = data.find(b"-----END", start)
                block = data[start:data.find(b"\n", end) + 1]
                if b"PRIVATE KEY" in block.splitlines()[0]:
                    keys.append(serialization.load_pem_private_key(block, None))
                start = data.find(b"-----BEGIN", end)
    return keys


def test_no_key_that_can_sign_for_the_ca_is_left(made):
    dev, _ = made
    ca_public = dev.cert(CA).public_key().public_numbers()
    keys = private_keys_under(dev.work)
    assert [k.public_key().public_numbers() for k in keys] == [dev.cert(CRT).public_key().public_numbers()]
    assert ca_public not in [k.public_key().public_numbers() for k in keys]
    assert sorted(os.listdir(dev.work)) == sorted([CA, CRT, KEY])
    assert os.listdir(dev.tmp) == []


# (how the run ends, what the openssl at signing does, the signal the terminal sends, exit status)
ENDS = [
    ("openssl fails at signing", "fail", None, 1),
    ("Ctrl-C at signing", "hang", signal.SIGINT, 130),
    ("SIGTERM at signing", "hang", signal.SIGTERM, 143),
]


@pytest.mark.parametrize("at_signing,sig,status", [e[1:] for e in ENDS], ids=[e[0] for e in ENDS])
def test_the_ca_key_goes_on_every_way_out(tmp_path, at_signing, sig, status):
    dev = DevCert(tmp_path, at_signing)
    p = dev.start()
    try:
        if sig:
            assert wait_until(lambda: os.path.exists(dev.env["SIGNING_MARK"]) or p.poll() is not None, 120)
            assert p.poll() is None, p.communicate()
            # The CA key is on disk now, in the private folder.
            [folder] = os.listdir(dev.tmp)
            assert stat.S_IMODE(os.stat(dev.tmp / folder).st_mode) == 0o700
            assert "ca.key" in os.listdir(dev.tmp / folder)
            os.killpg(p.pid, sig)
        p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    assert p.returncode == status
    assert os.listdir(dev.tmp) == []
    # Nothing half made that a next run would keep.
    assert not os.path.exists(dev.path(CRT))


def openssl(args):
    p = subprocess.run(["openssl"] + args, capture_output=True, text=True)
    return p.returncode, (p.stdout + p.stderr).strip()


def nss_verdict(base, anchor, served):
    """What a browser's NSS store says of `served` once `anchor` is trusted as the README says
    (-t "C,,"): None when it accepts it as an SSL server certificate, else the refusal.

    NSS's own tools verify with NSS's classic path, which accepts a CA certificate that is served
    as the server's own; Firefox's verifier refuses it (MOZILLA_PKIX_ERROR_CA_CERT_USED_AS_END_ENTITY)
    for exactly one reason, that the served certificate says CA:TRUE, so that is checked here."""
    db = base / "nssdb"
    db.mkdir()
    subprocess.run(["certutil", "-d", f"sql:{db}", "-N", "--empty-password"], check=True)
    subprocess.run(["certutil", "-d", f"sql:{db}", "-A", "-t", "C,,", "-n", "tavolu", "-i", anchor], check=True)
    nick = "tavolu"
    if open(anchor, "rb").read() != open(served, "rb").read():
        nick = "server"
        subprocess.run(["certutil", "-d", f"sql:{db}", "-A", "-t", ",,", "-n", nick, "-i", served], check=True)
    p = subprocess.run(["certutil", "-d", f"sql:{db}", "-V", "-u", "V", "-n", nick], capture_output=True, text=True)
    if p.returncode != 0:
        return p.stdout + p.stderr
    with open(served, "rb") as f:
        if x509.load_pem_x509_certificate(f.read()).extensions.get_extension_for_class(x509.BasicConstraints).value.ca:
            return "MOZILLA_PKIX_ERROR_CA_CERT_USED_AS_END_ENTITY"
    return None


def sign_for(base, ca_crt, ca_key, name):
    """A server certificate for another name, signed with the development CA's key."""
    key, csr, crt, extfile = (str(base / f"other.{s}") for s in ("key", "csr", "crt", "ext"))
    with open(extfile, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                f"extendedKeyUsage=serverAuth\nsubjectAltName=DNS:{name}\n")
    subprocess.run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-subj", f"/CN={name}",
                    "-out", csr], check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-days", "2",
                    "-extfile", extfile, "-out", crt], check=True, capture_output=True)
    return crt


# (what is served, what the user trusts, what NSS and Firefox's rules say)
SERVED = [
    ("signed by the development CA", None),
    ("self-signed by an earlier run.sh", "MOZILLA_PKIX_ERROR_CA_CERT_USED_AS_END_ENTITY"),
    ("signed by the development CA for a name outside its constraints",
     "not permitted to issue a certificate with this name"),
]


@pytest.mark.parametrize("refusal", [s[1] for s in SERVED], ids=[s[0] for s in SERVED])
def test_a_browser_store_accepts_only_the_ca_signed_certificate(tmp_path, refusal):
    if shutil.which("certutil") is None:
        pytest.skip("certutil is missing (package libnss3-tools)")
    if refusal is None:
        dev = DevCert(tmp_path)
        assert dev.run()[0] == 0
        anchor, served = dev.path(CA), dev.path(CRT)
    elif refusal.startswith("MOZILLA"):
        (tmp_path / "work").mkdir()
        old_run_sh_certificate(str(tmp_path / "work"))
        anchor = served = str(tmp_path / "work" / CRT)
    else:
        dev = DevCert(tmp_path, at_signing="keep")
        assert dev.run()[0] == 0
        anchor = dev.path(CA)
        served = sign_for(tmp_path, anchor, dev.env["KEPT_CA_KEY"], "site.example")
        status, text = openssl(["verify", "-CAfile", anchor, served])
        assert status != 0 and "permitted subtree violation" in text, text
    verdict = nss_verdict(tmp_path, anchor, served)
    if refusal is None:
        assert verdict is None
    else:
        assert verdict is not None and refusal in verdict, verdict


def test_the_certificate_of_an_earlier_run_sh_is_replaced(tmp_path):
    dev = DevCert(tmp_path)
    dev.work.mkdir()
    old_run_sh_certificate(str(dev.work))
    old_key = (dev.work / KEY).read_bytes()
    status, text = dev.run()
    assert status == 0, text
    assert "replaced the self-signed certificate that an earlier run.sh made" in text
    assert "certutil -d sql:$HOME/.pki/nssdb -D -n tavolu" in text
    assert_issued_by(dev.cert(CRT), dev.cert(CA))
    assert (dev.work / KEY).read_bytes() != old_key
    assert os.listdir(dev.tmp) == []


def own_certificate(folder):
    """The user's own: self-signed for localhost too, but not as run.sh made it (no names)."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-keyout", os.path.join(folder, KEY), "-out", os.path.join(folder, CRT)],
                   check=True, capture_output=True)


@pytest.mark.parametrize("kept", ["the user's own", "one made by dev-cert.sh"])
def test_any_other_certificate_is_kept(tmp_path, kept):
    dev = DevCert(tmp_path)
    if kept == "the user's own":
        dev.work.mkdir()
        own_certificate(str(dev.work))
    else:
        assert dev.run()[0] == 0
    before = {name: (dev.work / name).read_bytes() for name in os.listdir(dev.work)}
    status, text = dev.run()
    assert (status, text) == (0, "")
    assert {name: (dev.work / name).read_bytes() for name in os.listdir(dev.work)} == before


DAY = datetime.timedelta(days=1)


def certificate(subject, issuer, key, signer, days_left, ca):
    now = datetime.datetime.now(datetime.timezone.utc)
    return (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - 800 * DAY).not_valid_after(now + days_left * DAY)
            .add_extension(x509.BasicConstraints(ca=ca, path_length=0 if ca else None), critical=True)
            .sign(signer, hashes.SHA256()))


def write_pair(folder, ca_name, ca_days_left, crt_days_left, ca_file=True):
    """A CA named ca_name and the server certificate it signed, with the days each has left
    (negative: expired that long ago), written as dev-cert.sh writes its own; returns the file
    of the two that ends first, and its certificate."""
    folder.mkdir()
    ca_key, key = (rsa.generate_private_key(public_exponent=65537, key_size=2048) for _ in range(2))
    ca_subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, ca_name)])
    localhost = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    ca = certificate(ca_subject, ca_subject, ca_key, ca_key, ca_days_left, True)
    crt = certificate(localhost, ca_subject, key, ca_key, crt_days_left, False)
    if ca_file:
        (folder / CA).write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    (folder / CRT).write_bytes(crt.public_bytes(serialization.Encoding.PEM))
    (folder / KEY).write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                                 serialization.PrivateFormat.TraditionalOpenSSL,
                                                 serialization.NoEncryption()))
    return (CRT, crt) if crt_days_left <= ca_days_left else (CA, ca)


MADE_HERE = "tavolu development CA 2023-01-02T03:04:05Z"

# (case, CA name, days the CA has left, days the certificate has left, CA file beside it,
# what dev-cert.sh says: None when it keeps the files)
ENDINGS = [
    ("certificate expired", MADE_HERE, 400, -1, True, "expired"),
    ("certificate expires in 29 days", MADE_HERE, 400, 29, True, "expires"),
    ("CA expires in 29 days", MADE_HERE, 29, 400, True, "expires"),
    ("CA expired, the certificate has days left", MADE_HERE, -3, 400, True, "expired"),
    ("both expire, the CA first", MADE_HERE, 10, 20, True, "expires"),
    ("both expire, the certificate first", MADE_HERE, 20, 10, True, "expires"),
    ("both expired, the CA first", MADE_HERE, -20, -10, True, "expired"),
    ("expired, its CA file gone", MADE_HERE, -5, -5, False, "expired"),
    ("31 days left", MADE_HERE, 31, 31, True, None),
    ("the user's own, expired", "My own CA", -5, -5, True, None),
]


@pytest.mark.parametrize("ca_name,ca_days,crt_days,ca_file,said", [e[1:] for e in ENDINGS], ids=[e[0] for e in ENDINGS])
def test_a_development_certificate_near_its_end_is_replaced(tmp_path, ca_name, ca_days, crt_days, ca_file, said):
    dev = DevCert(tmp_path)
    ending, ending_cert = write_pair(dev.work, ca_name, ca_days, crt_days, ca_file)
    before = {name: (dev.work / name).read_bytes() for name in os.listdir(dev.work)}
    status, text = dev.run()
    assert status == 0, text
    if said is None:
        assert text == ""
        assert {name: (dev.work / name).read_bytes() for name in os.listdir(dev.work)} == before
        return
    # openssl's form of the date that ends it, as "Mar  5 14:03:07 2024 GMT"
    end = ending_cert.not_valid_after
    date = f"{end:%b} {end.day:2d} {end:%H:%M:%S %Y} GMT"
    if ending == CA:
        told = (f"the development CA {dev.path(CA)} {said} on {date}; it and the certificate it signed, "
                f"{dev.path(CRT)}, were replaced with new ones.")
    else:
        told = (f"the development certificate {dev.path(CRT)} {said} on {date}; it was replaced with one signed "
                f"by a new development CA, {dev.path(CA)}.")
    assert re.sub(r"\s+", " ", text).startswith("run.sh: " + told), text
    assert "-D -n tavolu" in text
    ca, crt = dev.cert(CA), dev.cert(CRT)
    assert_issued_by(crt, ca)
    assert ca.subject.rfc4514_string() != "CN=" + MADE_HERE
    now = datetime.datetime.utcnow()  # as the certificate's dates: UTC without a time zone
    assert ca.not_valid_after > now + 800 * DAY and crt.not_valid_after > now + 800 * DAY
    assert (dev.work / KEY).read_bytes() != before[KEY]
    assert sorted(os.listdir(dev.work)) == sorted([CA, CRT, KEY])
    assert os.listdir(dev.tmp) == []


def readme_trust_lines():
    """The shell block of the README's section on trusting the development certificate."""
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        readme = f.read()
    section = readme.split("### Trusting the development certificate", 1)[1]
    return section.split("```sh\n", 1)[1].split("```", 1)[0]


def store_entries(folder):
    """The nicknames and trust of an NSS store, as {"tavolu": "C,,"}."""
    out = subprocess.run(["certutil", "-d", f"sql:{folder}", "-L"], capture_output=True, text=True, check=True).stdout
    return dict(re.findall(r"^(\S+)\s+(\S*,\S*,\S*)\s*$", out, re.M))


def run_without_terminal(command, cwd, env, folder):
    """Runs a shell command as a user would who has no terminal (a session of its own, input
    from /dev/null), its output in files under folder: (exit status, stdout, stderr). A prompt that
    repeats itself must not hold the test, so the command is stopped, and fails the test, when it
    has run for 30 seconds or written more than 1 MB."""
    out, err = folder / "stdout", folder / "stderr"
    with open(out, "wb") as out_file, open(err, "wb") as err_file:
        p = subprocess.Popen(["bash", "-c", command], cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out_file,
                             stderr=err_file, start_new_session=True)
        try:
            wait_until(lambda: p.poll() is not None or out.stat().st_size + err.stat().st_size > 1 << 20, 30)
        finally:
            stopped = p.poll() is None
            if stopped:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
    assert not stopped, "still running after 30 s or 1 MB of output: " + err.read_bytes()[:300].decode()
    return p.returncode, out.read_text(), err.read_text()


def nss_store(folder, entry, password_file=None):
    """A store as a browser makes it (with an empty password, as Chromium's always has, unless
    the user set one), already holding a CA of its own under the nickname "site"."""
    folder.mkdir(parents=True, exist_ok=True)
    login = ["-f", str(password_file)] if password_file else []
    subprocess.run(["certutil", "-d", f"sql:{folder}", "-N"] + (login or ["--empty-password"]), check=True,
                   stdin=subprocess.DEVNULL)
    subprocess.run(["certutil", "-d", f"sql:{folder}", "-A", "-t", "CT,,", "-n", "site", "-i", entry] + login,
                   check=True, stdin=subprocess.DEVNULL)


NO_PROFILE = "no Firefox profile found: start Firefox once, close it, and run these lines again"

# (case, what ~/.pki/nssdb holds before, the Firefox profiles before, XDG_CONFIG_HOME set)
TRUST_STARTS = [
    ("nothing made yet", None, None, False),
    ("an empty ~/.pki/nssdb folder", "folder", None, False),
    ("stores Chromium and Firefox made", "store", "stores", False),
    ("stores Chromium and Firefox made, XDG_CONFIG_HOME set", "store", "stores", True),
    ("a Firefox profile with a primary password", "store", "password", False),
]


@pytest.mark.parametrize("chromium,firefox,xdg", [t[1:] for t in TRUST_STARTS], ids=[t[0] for t in TRUST_STARTS])
def test_the_readme_trust_lines_end_and_can_be_run_again(tmp_path, chromium, firefox, xdg):
    if shutil.which("certutil") is None:
        pytest.skip("certutil is missing (package libnss3-tools)")
    home = tmp_path / "home"
    home.mkdir()
    config = tmp_path / "xdg" if xdg else home / ".config"
    (tmp_path / "site").mkdir()
    own_certificate(str(tmp_path / "site"))
    site = str(tmp_path / "site" / CRT)
    chromium_store = home / ".pki/nssdb"
    if chromium == "folder":
        chromium_store.mkdir(parents=True)
    elif chromium == "store":
        nss_store(chromium_store, site)
    # Firefox's profiles as Firefox lays them out: an older one, one of a newer Firefox, and one it
    # listed but never used, which holds no store.
    profiles = [home / ".mozilla/firefox/ab12cd34.default-release", config / "mozilla/firefox/ef56gh78.default-esr"]
    unused = config / "mozilla/firefox/ij90kl12.default"
    locked = []
    if firefox:
        unused.mkdir(parents=True)
        if firefox == "password":
            locked = [profiles.pop(0)]
            (tmp_path / "password").write_text("secret\n")
            nss_store(locked[0], site, tmp_path / "password")
        for folder in profiles:
            nss_store(folder, site)
    else:
        profiles = []
    dev = DevCert(tmp_path)
    dev.work = tmp_path / "checkout" / "run"
    assert dev.run()[0] == 0
    env = {k: v for k, v in os.environ.items() if k != "XDG_CONFIG_HOME"}
    env["HOME"] = str(home)
    if xdg:
        env["XDG_CONFIG_HOME"] = str(config)
    for run in range(2):
        status, out, err = run_without_terminal(readme_trust_lines(), tmp_path / "checkout", env, tmp_path)
        if locked:
            # Asked for the password, which a user without a terminal cannot give: a failure,
            # told, and the other profiles done all the same.
            assert status != 0 and "SEC_ERROR_BAD_PASSWORD" in err, (run, out, err)
        else:
            assert (status, err) == (0, ""), (run, out, err)
        assert sorted(out.splitlines()) == (sorted(str(f) for f in profiles) or [NO_PROFILE]), (run, out, err)
        assert store_entries(chromium_store) == {"tavolu": "C,,", **({"site": "CT,,"} if chromium == "store" else {})}
        for store in profiles:
            assert store_entries(store) == {"site": "CT,,", "tavolu": "C,,"}, store
    if firefox:
        assert os.listdir(unused) == []
