'use strict';

// A throw-away certificate authority and a server certificate for
// "127.0.0.1", "localhost" and "*.oss.localhost", made with `openssl` when the
// fake starts. No key is ever kept in the tree.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

/**
 * @param {string} dir an empty directory that outlives the fake's run
 * @return {{ca: string, cert: string, key: string}} file paths
 */
function makeCertificates(dir) {
  const file = (name) => path.join(dir, name);
  const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const ecKey = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  openssl('req', '-x509', ...ecKey, '-keyout', file('ca.key'), '-out', file('ca.pem'), '-days', '2',
    '-subj', '/CN=Orvex Fake Services CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  openssl('req', ...ecKey, '-keyout', file('key.pem'), '-out', file('cert.csr'), '-subj', '/CN=127.0.0.1');
  fs.writeFileSync(file('cert.ext'), [
    'subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:*.oss.localhost',
    'basicConstraints=CA:FALSE',
    'keyUsage=critical,digitalSignature',
    'extendedKeyUsage=serverAuth',
    '',
  ].join('\n'));
  openssl('x509', '-req', '-in', file('cert.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
    '-CAcreateserial', '-out', file('cert.pem'), '-days', '2', '-extfile', file('cert.ext'));
  return { ca: file('ca.pem'), cert: file('cert.pem'), key: file('key.pem') };
}

module.exports = { makeCertificates };
