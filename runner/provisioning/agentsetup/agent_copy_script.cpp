// The script the guest account's shell runs to install the agent.
#include "runner/provisioning/agentsetup/mac_agent_setup.h"

namespace corvane::runner::mac_agent_setup {

// The script looks for the volume 12 times with 11 pauses of 5 seconds, so it gives up after about
// 55 seconds. The copy is staged inside /Applications and its signature checked before the
// installed app is moved aside, so a bad copy leaves that app in place. Its own exit codes 1, 2
// and 3 stay clear of 255, which installAgent() takes for a failed SSH connection.
const std::string& agentCopyScript() {
    static const std::string script = R"sh(set -e
src='/Volumes/Corvane Agent/CorvaneAgent.app'
dst='/Applications/CorvaneAgent.app'
stage='/Applications/.CorvaneAgent-update'
old='/Applications/CorvaneAgent.app.old'
looks=1
while [ ! -d "$src" ]; do
  if [ "$looks" -ge 12 ]; then
    echo "The Corvane Agent volume isn't mounted in the guest." >&2
    exit 2
  fi
  sleep 5
  looks=$((looks + 1))
done
rm -rf "$stage" "$old"
mkdir -p "$stage"
cp -R "$src" "$stage/"
xattr -cr "$stage/CorvaneAgent.app" 2>/dev/null || true
if ! codesign --verify --deep "$stage/CorvaneAgent.app"; then
  rm -rf "$stage"
  echo "The copied Corvane Agent isn't intact; the installed one was kept." >&2
  exit 3
fi
if [ -e "$dst" ]; then
  mv "$dst" "$old"
fi
mv "$stage/CorvaneAgent.app" "$dst"
rm -rf "$stage"
if ! open -n -a "$dst"; then
  if [ -e "$old" ]; then
    rm -rf "$dst"
    mv "$old" "$dst"
    open -n -a "$dst" || true
  fi
  echo "The new Corvane Agent didn't open; the previous one was put back." >&2
  exit 1
fi
if [ -e "$old" ]; then
  sleep 5
  rm -rf "$old"
fi
)sh";
    return script;
}

}  // namespace corvane::runner::mac_agent_setup
