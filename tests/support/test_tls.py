"""A throw-away test CA and one server certificate signed by it, made with the openssl command
line at fixture time. Test servers on 127.0.0.1 present the certificate; the programs under test
trust the CA through the TAVLIN_TEST_CA_FILE hook."""

import ssl
import subprocess


def _run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_tls(work, hosts, ca_name="Tavlin test CA"):
    """A CA and a server certificate for every name in `hosts` (a host name or a list of them),
    written into the existing directory `work`; answers (ca.pem, server.pem, server.key)."""
    if isinstance(hosts, str):
        hosts = [hosts]
    ca_key, ca_pem = f"{work}/ca.key", f"{work}/ca.pem"
    key, csr, cert, ext = f"{work}/server.key", f"{work}/server.csr", f"{work}/server.pem", f"{work}/server.ext"
    _run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", ca_key, "-out", ca_pem, "-days", "2", "-subj", f"/CN={ca_name}")
    _run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key, "-out", csr, "-subj", f"/CN={hosts[0]}")
    names = ",".join(f"DNS:{host}" for host in hosts)
    with open(ext, "w") as f:
        f.write(f"subjectAltName={names}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    _run("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
         "-out", cert, "-days", "2", "-extfile", ext)
    return ca_pem, cert, key


def server_context(cert, key):
    """A TLS server context presenting `cert`."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context
