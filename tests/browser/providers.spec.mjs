// Sign-in through two more real OpenID providers, both from Debian packages:
// Glewlwyd (a public client, PKCE alone guarding the code) and LemonLDAP::NG
// (a confidential client, behind nginx, publishing its issuer with a trailing
// "/"). For each, a scripted Chromium signs in with an allow-list, is refused
// for a user not on it, signs out and signs in again. The providers, their
// state and the desktop server live for one describe block each and are
// ended by their PIDs.
//
// Glewlwyd 2.7 refuses an authorization request without a nonce ("nonce
// required", sent back instead of a code): the desktop sends one and checks
// it in the ID token.
import { test, expect as baseExpect, startDesk, skipBoot } from './support.mjs';
import { candidatePort, START_TIMEOUT } from './providers/common.mjs';
import { glewlwydIssuer, startGlewlwyd } from './providers/glewlwyd.mjs';
import { lemonldapIssuer, startLemonLDAP } from './providers/lemonldap.mjs';

// The providers' first pages compile their scripts or their portal on first
// use; on a busy machine that takes far longer than the usual wait.
const expect = baseExpect.configure({ timeout: 30_000 });

const sessionSecret = 'provider-test-session-secret-0123456789abcdef';
const clientID = 'trellios';

const providers = [
  {
    name: 'Glewlwyd',
    issuerAt: glewlwydIssuer,
    clientSecret: '',
    allowed: { login: 'tester', password: 'tester-pw-1', name: 'Test User' },
    refused: { login: 'mallory', password: 'mallory-pw-1', name: 'Mallory Mallet' },
    // The login name in another letter case: compared without regard to it.
    allowList: 'jemand, TESTER',
    // Subjects are random per database.
    subjectIsLogin: false,
    start({ port, redirectURI }) {
      return startGlewlwyd({ port, clientID, redirectURI, users: [this.allowed, this.refused] });
    },
    // Its login page asks for login and password, then for the grant of the
    // scopes, then offers to continue to the client; it speaks the browser's
    // language, German here.
    async login(page, user) {
      await page.locator('#username').fill(user.login);
      await page.locator('#password').fill(user.password);
      await page.locator('#loginbut').click();
      await page.getByRole('button', { name: 'Zugang gewähren', exact: true }).click();
      // The button's name begins with its icon.
      await page.getByRole('button', { name: /Weiter$/ }).click();
    },
    loginForm: (page) => page.locator('#passwordForm'),
    // Signed in at the provider already, with the scopes granted: it asks
    // only whether to continue.
    async loginAgain(page) {
      await page.getByRole('button', { name: /Weiter$/ }).click();
    },
  },
  {
    name: 'LemonLDAP::NG',
    issuerAt: lemonldapIssuer,
    clientSecret: 'lemonldap-client-secret-0123456789',
    allowed: { login: 'dwho', password: 'dwho', name: 'Doctor Who' },
    refused: { login: 'rtyler', password: 'rtyler', name: 'Rose Tyler' },
    allowList: 'dwho',
    subjectIsLogin: true,
    start({ port, redirectURI }) {
      return startLemonLDAP({ port, clientID, clientSecret: this.clientSecret, redirectURI });
    },
    // The portal's form; consent is skipped for this client.
    async login(page, user) {
      await page.locator('#userfield').fill(user.login);
      await page.locator('#passwordfield').fill(user.password);
      await page.locator('#lform button[type="submit"]').click();
    },
    loginForm: (page) => page.locator('#lform'),
    // Signed in at the portal already: it sends the browser straight back.
    async loginAgain() {},
  },
];

for (const op of providers) {
  test.describe(op.name, () => {
    test.describe.configure({ mode: 'serial', timeout: 120_000 });
    let desk, provider;

    // The desktop must know the issuer and the provider the desktop's callback
    // address: a port for the provider is chosen first, the desktop started
    // with its issuer, then the provider; when another process took the
    // provider's port meanwhile, both start again.
    test.beforeAll(async () => {
      // Up to five starts of a provider, each bounded by its START_TIMEOUT.
      test.setTimeout(5 * START_TIMEOUT + 60_000);
      for (let attempt = 0; attempt < 5 && !provider; attempt++) {
        const port = await candidatePort();
        desk = await startDesk({
          env: (url) => ({
            TRELLIOS_PUBLIC_URL: url,
            TRELLIOS_SESSION_SECRET: sessionSecret,
            TRELLIOS_OIDC_ISSUER: op.issuerAt(port),
            TRELLIOS_OIDC_CLIENT_ID: clientID,
            TRELLIOS_OIDC_CLIENT_SECRET: op.clientSecret,
            TRELLIOS_ALLOWED_USERS: op.allowList,
          }),
        });
        try {
          provider = await op.start({ port, redirectURI: `${desk.url}/api/auth/callback` });
        } catch (err) {
          await desk.stop();
          desk = undefined;
          if (err.code !== 'EADDRINUSE') throw err;
        }
      }
      if (!provider) throw new Error(`no free port for ${op.name} after 5 attempts`);
    });

    test.afterAll(async () => {
      await desk?.stop();
      await provider?.stop();
    });

    test.afterEach(async ({}, info) => {
      if (info.status !== info.expectedStatus) {
        console.log(`--- server ---\n${desk?.output()}\n--- ${op.name} ---\n${provider?.output()}`);
      }
    });

    // The providers' pages miss a few files and ask who is signed in before
    // anyone is; the desktop answers 401 without a session.
    test.beforeEach(async ({ page }) => {
      await skipBoot(page);
      page.allowConsoleErrors(/Failed to load resource: the server responded with a status of (401|404)/);
      page.allowConsoleErrors(/Failed to load resource: net::ERR_NAME_NOT_RESOLVED/);
    });

    test('signs in with PKCE, signs out, and signs in again', async ({ page, context }) => {
      // The authorization addresses the desktop sent the browser to.
      const authorizations = [];
      page.on('request', (r) => {
        if (r.redirectedFrom()?.url() === `${desk.url}/api/auth/login`) authorizations.push(new URL(r.url()));
      });
      await page.goto(`${desk.url}/`);
      await expect(page.locator('#login')).toBeVisible();
      await page.locator('#btnLogin').click();
      await expect(op.loginForm(page)).toBeVisible();
      await op.login(page, op.allowed);
      await page.waitForURL(`${desk.url}/`);

      // The authorization request carried an S256 challenge; the provider
      // then checked the verifier at the token endpoint.
      expect(authorizations).toHaveLength(1);
      const first = authorizations[0].searchParams;
      expect(first.get('response_type')).toBe('code');
      expect(first.get('scope')).toBe('openid profile');
      expect(first.get('code_challenge_method')).toBe('S256');
      expect(first.get('code_challenge')).toMatch(/^[A-Za-z0-9_-]{43}$/);
      expect(first.get('client_id')).toBe(clientID);
      expect(first.get('redirect_uri')).toBe(`${desk.url}/api/auth/callback`);
      expect(first.get('nonce')).toMatch(/^[A-Za-z0-9_-]{43}$/);

      const me = await page.evaluate(async () => {
        const r = await fetch('/api/me');
        return { status: r.status, body: await r.json() };
      });
      expect(me.status).toBe(200);
      expect(me.body.name).toBe(op.allowed.name);
      if (op.subjectIsLogin) expect(me.body.sub).toBe(op.allowed.login);
      else expect(me.body.sub).not.toBe(op.allowed.login);
      expect(desk.storeFile().users[me.body.sub].name).toBe(op.allowed.name);
      expect(desk.output()).toContain(`angemeldet: ${op.allowed.name}`);
      const names = (await context.cookies(desk.url)).map((c) => c.name);
      expect(names).toContain('trellios_session');
      expect(names).not.toContain('trellios_state');

      // Signed out through the desktop's own button; the provider's session stays.
      await expect(page.locator('#btnLogout')).toBeVisible();
      const loggedOut = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/auth/logout');
      await page.locator('#btnLogout').click();
      expect((await loggedOut).status()).toBe(204);
      await expect(page.locator('#login')).toBeVisible();
      expect((await context.cookies(desk.url)).map((c) => c.name)).not.toContain('trellios_session');
      expect(await page.evaluate(async () => (await fetch('/api/me')).status)).toBe(401);

      // Signed in again, without a password: the provider knows the browser.
      // A new authorization with a new challenge.
      await page.locator('#btnLogin').click();
      await op.loginAgain(page);
      await page.waitForURL(`${desk.url}/`);
      await expect(page.locator('#login')).toBeHidden();
      expect(authorizations).toHaveLength(2);
      const second = authorizations[1].searchParams;
      expect(second.get('code_challenge')).toMatch(/^[A-Za-z0-9_-]{43}$/);
      expect(second.get('code_challenge')).not.toBe(first.get('code_challenge'));
      expect(second.get('state')).not.toBe(first.get('state'));
      const again = await page.evaluate(async () => (await (await fetch('/api/me')).json()).sub);
      expect(again).toBe(me.body.sub);
    });

    test('refuses a user who is not on the allow-list and says so', async ({ page, context }) => {
      await page.goto(`${desk.url}/api/auth/login`);
      await expect(op.loginForm(page)).toBeVisible();
      await op.login(page, op.refused);
      await page.waitForURL(`${desk.url}/?fehler=nicht_erlaubt`);
      await expect(page.locator('#login')).toBeVisible();
      await expect(page.locator('#loginNote b')).toHaveText('Dieses Konto steht nicht auf der erlaubten Liste.');
      const names = (await context.cookies(desk.url)).map((c) => c.name);
      expect(names).not.toContain('trellios_session');
      expect(names).not.toContain('trellios_state');
      const refusal = desk.output().split('\n').find((l) => l.includes(`anmeldung abgelehnt: "${op.refused.name}"`));
      expect(refusal).toMatch(/ steht nicht in TRELLIOS_ALLOWED_USERS$/);
      // The subject too, for providers that send no username.
      if (op.subjectIsLogin) expect(refusal).toContain(`(sub "${op.refused.login}")`);
      expect(Object.values(desk.storeFile().users ?? {}).map((u) => u.name)).not.toContain(op.refused.name);
    });

  });
}
