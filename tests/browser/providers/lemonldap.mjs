// LemonLDAP::NG 2.16 (Debian packages "lemonldap-ng" and
// "lemonldap-ng-fastcgi-server") as an OpenID provider on loopback: its portal
// in llng-fastcgi-server on a Unix socket behind a private nginx, with the
// configuration, the sessions and nginx's files in a state directory of its
// own. Users come from the built-in Demo back end (dwho, rtyler, msmith; the
// password is the login); the subject is the login. One confidential client
// with PKCE required, consent skipped and the profile claims in the ID token.
// The issuer is published with a trailing "/", as the portal does by default.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { discoveryServed, portTaken, spawnLogged, stateDir, stopChild, tail } from './common.mjs';

// The portal refuses to run as root; as root it and nginx's workers run as
// this user, which must be able to read and write its part of the state.
const SERVICE_USER = 'www-data';

function configuration(dir, port, { clientID, clientSecret, redirectURI, privateKey, publicKey }) {
  return {
    // A zero cfgDate makes every request fail with "No configuration available".
    cfgNum: 1,
    cfgDate: String(Math.floor(Date.now() / 1000)),
    cfgAuthor: 'browser tests',
    cfgVersion: '2.16.1',
    portal: `http://127.0.0.1:${port}/`,
    domain: '127.0.0.1',
    securedCookie: 0,
    globalStorage: 'Apache::Session::File',
    globalStorageOptions: {
      Directory: `${dir}/sessions`,
      LockDirectory: `${dir}/sessions/lock`,
      generateModule: 'Lemonldap::NG::Common::Apache::Session::Generate::SHA256',
    },
    persistentStorage: 'Apache::Session::File',
    persistentStorageOptions: { Directory: `${dir}/psessions`, LockDirectory: `${dir}/psessions/lock` },
    localSessionStorage: 'Cache::FileCache',
    localSessionStorageOptions: {
      cache_root: `${dir}/cache`, cache_depth: 3, default_expires_in: 600,
      directory_umask: '007', namespace: 'lemonldap-ng-sessions',
    },
    locationRules: { '127.0.0.1': { default: 'accept' } },
    authentication: 'Demo',
    userDB: 'Same',
    passwordDB: 'Demo',
    demoExportedVars: { cn: 'cn', mail: 'mail', uid: 'uid' },
    issuerDBOpenIDConnectActivation: 1,
    oidcServicePrivateKeySig: privateKey,
    oidcServicePublicKeySig: publicKey,
    oidcServiceKeyIdSig: 'browser-tests',
    oidcRPMetaDataOptions: {
      trellios: {
        oidcRPMetaDataOptionsClientID: clientID,
        oidcRPMetaDataOptionsClientSecret: clientSecret,
        oidcRPMetaDataOptionsPublic: 0,
        // Without it 2.16 does not check a code_verifier at the token endpoint.
        oidcRPMetaDataOptionsRequirePKCE: 1,
        oidcRPMetaDataOptionsRedirectUris: redirectURI,
        oidcRPMetaDataOptionsBypassConsent: 1,
        oidcRPMetaDataOptionsIDTokenForceClaims: 1,
        oidcRPMetaDataOptionsIDTokenSignAlg: 'RS256',
      },
    },
    oidcRPMetaDataExportedVars: { trellios: { name: 'cn', preferred_username: 'uid', email: 'mail' } },
  };
}

function ini(dir) {
  return `[all]
logLevel = info
[configuration]
type = File
dirName = ${dir}/conf
[portal]
staticPrefix = /static
templateDir = /usr/share/lemonldap-ng/portal/templates
languages = en
[handler]
status = 0
`;
}

// The server block of the package's portal-nginx.conf, on a port of its own.
function nginxConf(dir, port, asRoot) {
  return `${asRoot ? `user ${SERVICE_USER};` : ''}
worker_processes 1;
pid ${dir}/run/nginx.pid;
error_log ${dir}/nginx-error.log;
events { worker_connections 64; }
http {
  include /etc/nginx/mime.types;
  access_log ${dir}/nginx-access.log;
  client_body_temp_path ${dir}/nginx-tmp/body;
  fastcgi_temp_path ${dir}/nginx-tmp/fastcgi;
  proxy_temp_path ${dir}/nginx-tmp/proxy;
  uwsgi_temp_path ${dir}/nginx-tmp/uwsgi;
  scgi_temp_path ${dir}/nginx-tmp/scgi;
  upstream portal { server unix:${dir}/run/fastcgi.sock; }
  server {
    listen 127.0.0.1:${port};
    server_name 127.0.0.1;
    root /usr/share/lemonldap-ng/portal/htdocs/;
    if ($uri !~ ^/((static|javascript|favicon).*|.*\\.psgi)) {
      rewrite ^/(.*)$ /index.psgi/$1 break;
    }
    location ~ ^(?<sc>/.*\\.psgi)(?:$|/) {
      include /etc/nginx/fastcgi_params;
      fastcgi_pass portal;
      fastcgi_param HTTP_HOST $host;
      fastcgi_param LLTYPE psgi;
      fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
      fastcgi_split_path_info ^(.*\\.psgi)(/.*)$;
      fastcgi_param PATH_INFO $fastcgi_path_info;
    }
    index index.psgi;
    location / { try_files $uri $uri/ =404; }
    location /static/ { alias /usr/share/lemonldap-ng/portal/htdocs/static/; }
    location /javascript/ { alias /usr/share/javascript/; }
  }
}
`;
}

function chownTree(top, uid, gid) {
  fs.chownSync(top, uid, gid);
  for (const entry of fs.readdirSync(top, { withFileTypes: true })) {
    const p = path.join(top, entry.name);
    if (entry.isDirectory()) chownTree(p, uid, gid);
    else fs.chownSync(p, uid, gid);
  }
}

export const lemonldapIssuer = (port) => `http://127.0.0.1:${port}/`;

// Starts LemonLDAP::NG on port for clientID/clientSecret with redirectURI;
// gives its issuer (with the trailing "/") and stop(), which ends nginx and the
// FastCGI server by their PIDs and removes the state. Throws an error with the
// code "EADDRINUSE" when another process holds the port.
export async function startLemonLDAP({ port, clientID, clientSecret, redirectURI }) {
  const asRoot = process.getuid() === 0;
  const { privateKey, publicKey } = crypto.generateKeyPairSync('rsa', {
    modulusLength: 2048,
    privateKeyEncoding: { type: 'pkcs1', format: 'pem' },
    publicKeyEncoding: { type: 'spki', format: 'pem' },
  });
  const dir = stateDir('lemonldap');
  fs.chmodSync(dir, 0o755);  // the portal's user must reach its folders
  for (const sub of ['conf', 'sessions/lock', 'psessions/lock', 'cache', 'run', 'nginx-tmp']) {
    fs.mkdirSync(path.join(dir, sub), { recursive: true });
  }
  const issuer = lemonldapIssuer(port);
  const conf = configuration(dir, port, { clientID, clientSecret, redirectURI, privateKey, publicKey });
  fs.writeFileSync(path.join(dir, 'conf', 'lmConf-1.json'), JSON.stringify(conf, null, 1));
  fs.writeFileSync(path.join(dir, 'lemonldap-ng.ini'), ini(dir));
  fs.writeFileSync(path.join(dir, 'nginx.conf'), nginxConf(dir, port, asRoot));
  const owner = [];
  if (asRoot) {
    const uid = Number(execFileSync('id', ['-u', SERVICE_USER], { encoding: 'utf8' }));
    const gid = Number(execFileSync('id', ['-g', SERVICE_USER], { encoding: 'utf8' }));
    for (const sub of ['conf', 'sessions', 'psessions', 'cache', 'run']) chownTree(path.join(dir, sub), uid, gid);
    owner.push('-u', SERVICE_USER, '-g', SERVICE_USER);
  }
  const fastcgi = spawnLogged('/usr/sbin/llng-fastcgi-server', [
    '--foreground', ...owner, '-n', '2',
    '-s', path.join(dir, 'run', 'fastcgi.sock'), '-p', path.join(dir, 'run', 'fastcgi.pid'),
  ], {
    LLNG_DEFAULTCONFFILE: path.join(dir, 'lemonldap-ng.ini'),
    LLNG_DEFAULTLOGGER: 'Lemonldap::NG::Common::Logger::Std',
  }, 'llng-fastcgi-server');
  const nginx = spawnLogged('nginx', [
    '-c', path.join(dir, 'nginx.conf'), '-p', dir, '-e', path.join(dir, 'nginx-error.log'), '-g', 'daemon off;',
  ], {}, 'nginx');
  const errorLog = () => {
    try { return fs.readFileSync(path.join(dir, 'nginx-error.log'), 'utf8'); } catch { return ''; }
  };
  const output = () => `--- nginx ---\n${nginx.output}${errorLog()}\n--- portal ---\n${fastcgi.output}`;
  const stop = async () => {
    await stopChild(nginx);
    await stopChild(fastcgi);
    fs.rmSync(dir, { recursive: true, force: true });
  };
  let up;
  try {
    up = await discoveryServed(`${issuer}.well-known/openid-configuration`, issuer, [fastcgi, nginx]);
  } catch (err) {
    const text = `${err.message}\n--- nginx ---\n${tail(nginx.output + errorLog())}\n--- portal ---\n${tail(fastcgi.output)}`;
    await stop();
    throw new Error(text);
  }
  if (up) return { issuer, output, stop };
  const text = `--- nginx ---\n${tail(nginx.output + errorLog())}\n--- portal ---\n${tail(fastcgi.output)}`;
  await stop();
  // Another process holding the port makes nginx end with this.
  if (text.includes('Address already in use')) throw portTaken(port, text);
  throw new Error(`LemonLDAP::NG ended at its start:\n${text}`);
}
