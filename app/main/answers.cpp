/*
 * Keeps ready-made answers from the store, so that repeated requests need not build them again.
 * current() compares the store's version with a generation held per thread, then with one shared
 * under a lock, and builds a new one when both are older. entry() looks a subject up in the
 * thread's few slots, then in the generation's map, and builds the answers last. A higher store
 * version retires the generation and every subject answer in it.
 */
#include "main/answers.h"

#include <algorithm>
#include <atomic>

#include "lib/json.h"
#include "weather/weather.h"

namespace trellios {

namespace {

std::atomic<std::uint64_t> nextId{1};

std::string setting(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

std::map<std::string, std::string> answeredSettings(const Store::SettingsRecord& record) {
  if (record.own) return record.settings;
  // Without record.own, only these four settings are passed on and all others are withheld.
  static constexpr std::array<std::string_view, 4> kBarKeys = {"glow", "phosphor", "scanlines", "weatherBar"};
  std::map<std::string, std::string> out;
  for (const auto key : kBarKeys)
    if (auto it = record.settings.find(std::string(key)); it != record.settings.end()) out.insert(*it);
  return out;
}

// One state of the store, shared between threads through pointers to const. Everything but
// subjects is fixed once build() returns and is read without a lock; subjects fills up later,
// hence the mutable members.
struct StoreAnswers::Generation {
  std::uint64_t version = 0;
  std::vector<std::string> origins;  // ascending
  std::vector<App> apps;
  std::string appsTag;
  mutable std::mutex mu;  // guards subjects
  mutable std::map<std::string, std::shared_ptr<const SubjectAnswers>, std::less<>> subjects;
};

// One view per thread for all instances together, so its owner id must be checked before use.
thread_local StoreAnswers::Local StoreAnswers::local_;

// The id comes from a rising counter, not from the object's address, so a view left by a destroyed
// instance is not mistaken for that of a new one at the same address.
StoreAnswers::StoreAnswers(const Store& store) : store_(store), id_(nextId.fetch_add(1)) {}

std::shared_ptr<const StoreAnswers::Generation> StoreAnswers::build(std::uint64_t version) const {
  // The version is read before the contents: contents newer than it only make
  // the next request build again, never keep an older state.
  auto gen = std::make_shared<Generation>();
  gen->version = version;
  const auto origins = store_.AppOrigins();
  gen->origins.assign(origins.begin(), origins.end());
  gen->apps = store_.Apps();
  gen->appsTag = appsTag(gen->apps);
  return gen;
}

// The reference is kept alive by this thread's view and holds until a later call on the same
// thread replaces view.gen.
const StoreAnswers::Generation& StoreAnswers::current() const {
  const std::uint64_t version = store_.version();
  Local& view = local_;
  if (view.owner == id_ && view.gen && view.gen->version >= version) return *view.gen;
  std::shared_ptr<const Generation> gen;
  {
    std::lock_guard lock(mu_);
    // Built under the lock: threads that arrive meanwhile wait and then take the finished
    // generation instead of each building one.
    if (!shared_ || shared_->version < version) shared_ = build(version);
    gen = shared_;
  }
  view.owner = id_;
  view.gen = std::move(gen);
  // The slots belong to the previous generation or another instance and would give outdated
  // answers if kept.
  view.entries = {};
  view.next = 0;
  return *view.gen;
}

bool StoreAnswers::allowsOrigin(std::string_view origin) const {
  const Generation& gen = current();
  return std::binary_search(gen.origins.begin(), gen.origins.end(), origin, std::less<>());
}

std::shared_ptr<const SubjectAnswers> StoreAnswers::buildSubject(const Generation& gen, const std::string& sub) const {
  auto answers = std::make_shared<SubjectAnswers>();
  const auto record = store_.SettingsOf(sub);
  const auto& settings = record.settings;
  lib::json::Writer w(lib::json::Writer::Style::compact);
  w.beginObject();
  w.key("apps").beginArray();
  for (const auto& a : gen.apps) writeApp(w, a);
  w.endArray();
  w.key("settings").stringMap(answeredSettings(record));
  w.endObject();
  answers->apps = w.finish();
  answers->appsTag = gen.appsTag;
  std::string city = setting(settings, "weatherCity");
  const auto lat = parseCoordinate(setting(settings, "weatherLat"));
  const auto lon = parseCoordinate(setting(settings, "weatherLon"));
  if (!city.empty() && lat && lon) {
    // Cleared only after the test above, so a city must be set for a place to exist, yet its name
    // is left out here while the coordinates stay.
    if (!record.own) city.clear();
    answers->place = WeatherPlace{std::move(city), *lat, *lon, cacheKey(*lat, *lon)};
  }
  return answers;
}

// The reference points into a slot of this thread, which later calls may overwrite; the callers
// below copy the pointer out at once.
const StoreAnswers::Local::Entry& StoreAnswers::entry(const std::string& sub) const {
  const Generation& gen = current();
  Local& view = local_;
  for (const auto& e : view.entries)
    if (e.answers && e.sub == sub) return e;

  std::shared_ptr<const SubjectAnswers> shared;
  {
    std::lock_guard lock(gen.mu);
    if (auto it = gen.subjects.find(sub); it != gen.subjects.end()) shared = it->second;
  }
  if (!shared) {
    // Built without the lock (the store takes its own); a second thread
    // building the same subject at once keeps whichever came first.
    shared = buildSubject(gen, sub);
    std::lock_guard lock(gen.mu);
    // A full map is emptied whole, which bounds memory; answers in use live on through their
    // shared pointers.
    if (gen.subjects.size() >= kSubjects) gen.subjects.clear();
    gen.subjects.emplace(sub, shared);
  }
  // This thread's own share of the answers: copies of it count on a counter
  // that only this thread's requests touch.
  auto hold = std::make_shared<std::shared_ptr<const SubjectAnswers>>(std::move(shared));
  const SubjectAnswers* answers = hold->get();
  // Slots are reused in turn, the oldest first.
  Local::Entry& e = view.entries[view.next++ % view.entries.size()];
  e.sub = sub;
  e.answers = std::shared_ptr<const SubjectAnswers>(hold, answers);
  // Points at the body inside the answers but shares ownership of hold, so the text outlives the
  // slot for as long as a caller keeps it.
  e.apps = std::shared_ptr<const std::string>(hold, &answers->apps);
  return e;
}

std::shared_ptr<const SubjectAnswers> StoreAnswers::forSubject(const std::string& sub) const {
  return entry(sub).answers;
}

std::shared_ptr<const std::string> StoreAnswers::appsBody(const std::string& sub) const { return entry(sub).apps; }

}  // namespace trellios
