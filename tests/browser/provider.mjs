// A real OpenID provider (oidc-provider) on loopback for the browser tests.
// Settings come from the environment: PROVIDER_PORT, REDIRECT_URI, CLIENT_ID,
// CLIENT_SECRET. The development login accepts any login name and password;
// the login name becomes the subject.
import Provider from 'oidc-provider';

const port = Number(process.env.PROVIDER_PORT);
const redirectURI = process.env.REDIRECT_URI;
const clientID = process.env.CLIENT_ID || 'trellios';
const clientSecret = process.env.CLIENT_SECRET;
if (!port || !redirectURI || !clientSecret) {
  console.error('PROVIDER_PORT, REDIRECT_URI and CLIENT_SECRET are needed');
  process.exit(2);
}

// What the accounts say about themselves; unknown logins get plain claims.
const people = {
  ada: { name: 'Ada Lovelace', preferred_username: 'ada' },
};

const issuer = `http://127.0.0.1:${port}`;
const provider = new Provider(issuer, {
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

provider.on('server_error', (ctx, err) => console.error('provider error:', err));
provider.listen(port, '127.0.0.1', () => console.log(`provider listening on ${issuer}`));
