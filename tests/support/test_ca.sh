# Certificate authorities and server certificates for the test servers and
# the demo, made with openssl. Source it; every file lands in <dir>.
#
# The authorities sign with RSA: wine's certificate chain check refuses an
# ECDSA certificate signature whose r or s is shorter than 32 bytes (about
# one signature in 128), so an ECDSA authority would fail a run under wine
# now and then. The server keys stay ECDSA.

# make_ca <dir> <name> <common name> <days>: <name>.pem and <name>.key
make_ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1/$2.key" -out "$1/$2.pem" -days "$4" \
    -subj "/CN=$3" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}

# make_server_cert <dir> <name> <common name> <subjectAltName> <ca name> <days>:
# <name>.pem and <name>.key, for server authentication, signed by <ca name>.
make_server_cert() {
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n' \
    "$4" >"$1/$2.ext"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$1/$2.key" \
    -out "$1/$2.csr" -subj "/CN=$3" 2>/dev/null
  openssl x509 -req -in "$1/$2.csr" -CA "$1/$5.pem" -CAkey "$1/$5.key" -CAcreateserial \
    -out "$1/$2.pem" -days "$6" -extfile "$1/$2.ext" 2>/dev/null
}
