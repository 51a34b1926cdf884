// A real OpenID provider (oidc-provider) on loopback for the browser tests.
// It listens on a port the system picks and prints "provider listening on"
// and its issuer; the client's redirect address (which depends on the port the
// desktop got) then arrives as the first line on standard input, after which
// it prints "provider ready". CLIENT_ID and CLIENT_SECRET come from the
// environment. The development login accepts any login name and password; the
// login name becomes the subject.
import http from 'node:http';
import Provider from 'oidc-provider';

const clientID = process.env.CLIENT_ID || 'trellios';
const clientSecret = process.env.CLIENT_SECRET;
if (!clientSecret) {
  console.error('CLIENT_SECRET is needed');
  process.exit(2);
}

// What the accounts say about themselves; unknown logins get plain claims.
const people = {
  ada: { name: 'Ada Lovelace', preferred_username: 'ada' },
};

function configure(issuer, redirectURI) {
  return new Provider(issuer, {
    clients: [
      {
        client_id: clientID,
        client_secret: clientSecret,
        redirect_uris: [redirectURI],
        grant_types: ['authorization_code'],
        response_types: ['code'],
        token_endpoint_auth_method: 'client_secret_basic',
      },
    ],
    pkce: { required: () => true },
    cookies: { keys: ['browser-test-cookie-key-0123456789'] },
    features: { devInteractions: { enabled: true } },
    claims: { openid: ['sub'], profile: ['name', 'preferred_username'] },
    // Put the profile claims into the ID token itself.
    conformIdTokenClaims: false,
    async findAccount(ctx, id) {
      const person = people[id] || { name: id, preferred_username: id };
      return {
        accountId: id,
        async claims() {
          return { sub: id, ...person };
        },
      };
    },
  });
}

const server = http.createServer();
server.listen(0, '127.0.0.1', () => {
  const issuer = `http://127.0.0.1:${server.address().port}`;
  console.log(`provider listening on ${issuer}`);
  let input = '';
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (chunk) => {
    if (input.includes('\n')) return;
    input += chunk;
    const nl = input.indexOf('\n');
    if (nl < 0) return;
    const provider = configure(issuer, input.slice(0, nl).trim());
    provider.on('server_error', (ctx, err) => console.error('provider error:', err));
    server.on('request', provider.callback());
    console.log('provider ready');
  });
});
