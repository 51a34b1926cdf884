// Glewlwyd 2.7 (Debian package "glewlwyd") as an OpenID provider on loopback:
// an SQLite database in a state directory of its own, seeded with its schema,
// the OpenID Connect plugin, the given users (scope openid) and one client
// with the given redirect address (public, or confidential with a secret);
// its own login pages served from the package. Subjects are random per
// database, so the login name reaches the client only as preferred_username
// (in the ID token, like the name). This version answers an authorization
// request without a nonce with "nonce required" instead of a code.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { discoveryServed, portTaken, run, spawnLogged, stateDir, stopChild, tail } from './common.mjs';

const schema = '/usr/share/doc/glewlwyd/database/init.sqlite3.sql.gz';
const webapp = '/usr/share/glewlwyd/webapp';
// The package links its web app's settings to this folder, which holds them.
const webappConfig = '/etc/glewlwyd/config-2.7.json/config.json';

const q = (s) => `'${String(s).replaceAll("'", "''")}'`;

// The database user module's format: base64 of PBKDF2-HMAC-SHA256 (1000
// rounds, 32 bytes) followed by the 16-character salt.
function passwordHash(password) {
  const salt = crypto.randomBytes(8).toString('hex').toUpperCase();
  const key = crypto.pbkdf2Sync(password, salt, 1000, 32, 'sha256');
  return Buffer.concat([key, Buffer.from(salt)]).toString('base64');
}

function seed({ issuer, privateKey, publicKey, clientID, clientSecret, redirectURI, users }) {
  const params = {
    iss: issuer,
    'jwt-type': 'rsa',
    'jwt-key-size': '256',
    key: privateKey,
    cert: publicKey,
    'access-token-duration': 3600,
    'refresh-token-duration': 1209600,
    'code-duration': 600,
    'auth-type-code-enabled': true,
    'auth-type-refresh-enabled': true,
    'pkce-allowed': true,
    'pkce-method-plain-allowed': false,
    'name-claim': 'mandatory',
    'email-claim': 'no',
    claims: [{ name: 'preferred_username', 'user-property': 'username', mandatory: true }],
  };
  const client = `(SELECT gc_id FROM g_client WHERE gc_client_id=${q(clientID)})`;
  const sql = [
    `INSERT INTO g_plugin_module_instance (gpmi_module, gpmi_name, gpmi_display_name, gpmi_parameters)
       VALUES ('oidc', 'oidc', 'OIDC', ${q(JSON.stringify(params))});`,
    "INSERT INTO g_user_scope (gus_name) VALUES ('openid');",
    `INSERT INTO g_client (gc_client_id, gc_name, gc_confidential, gc_enabled)
       VALUES (${q(clientID)}, 'TrelliOS', ${clientSecret ? 1 : 0}, 1);`,
    `INSERT INTO g_client_property (gc_id, gcp_name, gcp_value) VALUES (${client}, 'redirect_uri', ${q(redirectURI)});`,
    `INSERT INTO g_client_property (gc_id, gcp_name, gcp_value) VALUES (${client}, 'authorization_type', 'code');`,
  ];
  if (clientSecret) {
    sql.push(`INSERT INTO g_client_property (gc_id, gcp_name, gcp_value) VALUES (${client}, 'client_secret', ${q(clientSecret)});`);
  }
  for (const u of users) {
    const user = `(SELECT gu_id FROM g_user WHERE gu_username=${q(u.login)})`;
    sql.push(
      `INSERT INTO g_user (gu_username, gu_name, gu_email, gu_enabled) VALUES (${q(u.login)}, ${q(u.name)}, '', 1);`,
      `INSERT INTO g_user_password (gu_id, guw_password) VALUES (${user}, ${q(passwordHash(u.password))});`,
      `INSERT INTO g_user_scope_user (gu_id, gus_id)
         VALUES (${user}, (SELECT gus_id FROM g_user_scope WHERE gus_name='openid'));`,
    );
  }
  return sql.join('\n');
}

// Glewlwyd serves no file behind a symbolic link, and the package's web app
// links its libraries and its settings: a copy with the links resolved.
function copyWebapp(dir) {
  const target = path.join(dir, 'webapp');
  fs.cpSync(webapp, target, { recursive: true, dereference: true });
  fs.rmSync(path.join(target, 'config.json'), { recursive: true, force: true });
  fs.copyFileSync(fs.statSync(path.join(webapp, 'config.json')).isDirectory() ? webappConfig : path.join(webapp, 'config.json'),
    path.join(target, 'config.json'));
}

function config(dir, port) {
  return `port=${port}
bind_address="127.0.0.1"
external_url="http://127.0.0.1:${port}"
login_url="login.html"
api_prefix="api"
static_files_path="${path.join(dir, 'webapp')}/"
static_files_mime_types = (
  { extension = ".html" mime_type = "text/html" compress = 0 },
  { extension = ".css" mime_type = "text/css" compress = 0 },
  { extension = ".js" mime_type = "application/javascript" compress = 0 },
  { extension = ".json" mime_type = "application/json" compress = 0 },
  { extension = ".png" mime_type = "image/png" compress = 0 },
  { extension = ".ico" mime_type = "image/x-icon" compress = 0 },
  { extension = ".woff2" mime_type = "font/woff2" compress = 0 },
  { extension = ".woff" mime_type = "font/woff" compress = 0 },
  { extension = ".ttf" mime_type = "font/ttf" compress = 0 },
  { extension = ".svg" mime_type = "image/svg+xml" compress = 0 }
)
log_mode="console"
log_level="INFO"
cookie_secure=0
admin_scope="g_admin"
profile_scope="g_profile"
user_module_path="/usr/lib/glewlwyd/user"
client_module_path="/usr/lib/glewlwyd/client"
user_auth_scheme_module_path="/usr/lib/glewlwyd/scheme"
plugin_module_path="/usr/lib/glewlwyd/plugin"
hash_algorithm="SHA512"
database = { type = "sqlite3" path = "${path.join(dir, 'glewlwyd.db')}" };
`;
}

export const glewlwydIssuer = (port) => `http://127.0.0.1:${port}/api/oidc`;

// Starts Glewlwyd on port for clientID with redirectURI and users ({ login,
// name, password }); gives its issuer and stop(), which ends it by its PID and
// removes its state. Throws an error with the code "EADDRINUSE" when another
// process holds the port.
export async function startGlewlwyd({ port, clientID, clientSecret = '', redirectURI, users }) {
  const dir = stateDir('glewlwyd');
  const issuer = glewlwydIssuer(port);
  const { privateKey, publicKey } = crypto.generateKeyPairSync('rsa', {
    modulusLength: 2048,
    privateKeyEncoding: { type: 'pkcs8', format: 'pem' },
    publicKeyEncoding: { type: 'spki', format: 'pem' },
  });
  copyWebapp(dir);
  const tables = zlib.gunzipSync(fs.readFileSync(schema)).toString();
  const db = path.join(dir, 'glewlwyd.db');
  await run('sqlite3', [db], tables + seed({ issuer, privateKey, publicKey, clientID, clientSecret, redirectURI, users }));
  fs.writeFileSync(path.join(dir, 'glewlwyd.conf'), config(dir, port));
  const child = spawnLogged('glewlwyd', [`--config-file=${path.join(dir, 'glewlwyd.conf')}`], {}, 'glewlwyd');
  const stop = async () => {
    await stopChild(child);
    fs.rmSync(dir, { recursive: true, force: true });
  };
  let up;
  try {
    up = await discoveryServed(`${issuer}/.well-known/openid-configuration`, issuer, [child]);
  } catch (err) {
    await stop();
    throw new Error(`${err.message}\n--- glewlwyd ---\n${tail(child.output)}`);
  }
  if (up) return { issuer, output: () => child.output, stop };
  await stop();
  // Another process holding the port ends it with this line.
  if (child.output.includes('Error starting glewlwyd webserver')) throw portTaken(port, child.output);
  throw new Error(`glewlwyd ended at its start:\n${tail(child.output)}`);
}
