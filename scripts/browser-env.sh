# Sourced by the scripts that drive Debian's Chromium through tests/browser:
# checks for Node 20 or later and installs the npm packages pinned in
# tests/browser/package-lock.json when they are missing. Leaves the shell in
# tests/browser.
# Usage: source scripts/browser-env.sh NAME   (NAME prefixes the error lines)
browser_env_name=${1:-browser}
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "$browser_env_name: node and npm (Node 20 or later) are needed on PATH" >&2
  exit 1
fi
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 20 ]; then
  echo "$browser_env_name: Node $node_major is too old; 20 or later is needed" >&2
  exit 1
fi

cd tests/browser
# Playwright must never fetch a browser of its own: Debian's chromium is used.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
if [ ! -d node_modules ] || ! npm ls --depth=0 >/dev/null 2>&1; then
  npm ci --no-audit --no-fund
fi
