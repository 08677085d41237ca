// The offline resident cache: its rules as tables (server filters, failure
// kinds, time-outs, the cache query, enrichment, the page loop of a sync),
// the sealed copy (order, masking, a damaged payload, a host switch, the
// file at rest), and the wrapped GET and the sync against a real in-process
// server that then goes away.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/core/api.hpp"
#include "client/core/list_model.hpp"
#include "extensions/offline_cache/cache_store.hpp"
#include "extensions/offline_cache/offline_rules.hpp"
#include "extensions/offline_cache/offline_search.hpp"
#include "platform/netif.hpp"
#include "storage/sealed.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_server.hpp"
#include "util/files.hpp"

namespace fs = std::filesystem;
namespace vo = velso::ext::offline;
namespace vc = velso::client;
using velso::json;

// A private folder for the copy, its key and this user's protection key.
struct TempHome {
  fs::path dir;
  TempHome() {
    char tmpl[] = "/tmp/velso-offline-XXXXXX";
    // mkdtemp writes the final name into its argument, so the template has to be a writable array
    // and not a string literal.
    dir = mkdtemp(tmpl);
    // The variable belongs to the whole process and is not put back, so use one TempHome at a
    // time: a second one would take over the configuration folder of the first.
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  }
  ~TempHome() {
    // With an error code remove_all reports trouble without throwing, which matters in a
    // destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Stores and engines built from this share one copy file and one key file, so what one saves the
  // next one loads.
  vo::OfflineConfig config(vo::Timings t = fast()) const {
    return {(dir / vo::CACHE_FILE).string(), (dir / vo::KEY_FILE).string(), t};
  }
  // Short waits; the background sync never starts by itself.
  static vo::Timings fast() {
    // Starts from the default timings and changes two of them; the others stay as the program has
    // them.
    vo::Timings t;
    t.sync_start = std::chrono::hours(1);
    t.page_pause = std::chrono::milliseconds(0);
    return t;
  }
};

namespace {

// The values follow from the arguments, so that expectations can be worked out: id 2 gives the
// number 430102196003011002, and household 7 gives the head 户主7. An empty group gives an empty
// head too. Ids up to 8999 keep the number at 18 characters.
json person(long long id, const std::string& name, std::optional<long long> hid, const std::string& group,
            const std::string& relation, const std::string& household_no = "") {
  json p = {{"id", id},           {"name", name},           {"id_card", "43010219600301" + std::to_string(1000 + id)},
            {"phone", "13800001111"}, {"relation", relation}, {"group_name", group},
            {"head_name", group.empty() ? "" : "户主" + std::to_string(hid.value_or(0))},
            {"household_no", household_no}, {"life_status", "在世"}};
  // Without a household the key is still there, holding null.
  p["household_id"] = hid ? json(*hid) : json(nullptr);
  return p;
}

// Keeps the order of the reply, since several tests check the order and not just the set.
std::vector<long long> ids_of(const json& reply) {
  std::vector<long long> out;
  for (const auto& it : reply["items"]) out.push_back(it["id"].get<long long>());
  return out;
}

// The parameters of an ordinary list request, each as text. A test that needs a filter appends one
// as a further pair.
vc::Params list_params(const std::string& q = "", const std::string& extra_key = "", const std::string& extra = "") {
  vc::Params p{{"q", q}, {"page", "1"}, {"page_size", "200"}, {"online", "true"}};
  if (!extra_key.empty()) p.emplace_back(extra_key, extra);
  return p;
}

}  // namespace

// The rows fall into three kinds. Keyword, paging, life status and online do not count as filters.
// Neither do values that say nothing: blank, None, FALSE or 0, whatever their case or surrounding
// spaces. One real value is enough, as 甲栋 beside an empty "none ".
TEST(OfflineRules, ServerFiltersAreAnyOtherGivenValue) {
  struct Case {
    vc::Params q;
    bool filtered;
  } cases[] = {
      {{}, false},
      {{{"q", "王"}, {"page", "2"}, {"page_size", "200"}, {"life_status", "去世"}, {"online", "false"}}, false},
      {{{"gender", " "}, {"group_id", "None"}, {"special", "FALSE"}, {"age_min", "0"}}, false},
      {{{"gender", "男"}}, true},
      {{{"age_min", "60"}}, true},
      {{{"group_id", "none "}, {"building", "甲栋"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(vo::has_server_filters(c.q), c.filtered) << c.q.size();
}

TEST(OfflineRules, NetworkFailuresAreToldByTheTransportKind) {
  using F = vc::ApiError::Failure;
  struct Case {
    F failure;
    int status;
    bool network;
  } cases[] = {{F::unreachable, 0, true},   {F::timed_out, 0, true},        {F::dropped, 0, true},
               {F::transport_other, 0, false}, {F::reply, 404, false}, {F::reply, 0, false}};
  // The same message, full of network words, goes with every row, so the result can come from the
  // failure kind alone. A reply with status 0 is still no network failure.
  for (const auto& c : cases)
    EXPECT_EQ(vo::is_network_failure(vc::ApiError(c.status, "connection refused timed out", c.failure)), c.network);
  // An exception of another type does not count, however much its text sounds like the network.
  EXPECT_FALSE(vo::is_network_failure(std::runtime_error("Connection refused")));

  // The real transport: a closed port is the network's, a bad address is not.
  const int closed = velso::platform::free_loopback_port();
  // Nothing listens on a port just found free, so the connection fails by itself; the 300 ms limit
  // keeps the test short where the system is slow to refuse.
  vc::Api api("http://127.0.0.1:" + std::to_string(closed));
  try {
    api.timed_get("/api/health", {}, std::chrono::milliseconds(300));
    ADD_FAILURE() << "a closed port answered";
  } catch (const vc::ApiError& e) {
    EXPECT_TRUE(e.network()) << e.what();
  }
  api.set_base("ftp://127.0.0.1");
  try {
    api.timed_get("/api/health", {}, std::chrono::milliseconds(300));
  } catch (const vc::ApiError& e) {
    EXPECT_FALSE(e.network()) << e.what();
  }
}

TEST(OfflineRules, TimeoutsByListAndKeyword) {
  // The default timings are meant here, not the short ones of TempHome. A list with a keyword gets
  // 1500 ms, a list with a blank keyword or none 6000, and another path 30000 even when it has a
  // keyword. " 王 " counts as a keyword, two spaces do not.
  const vo::Timings t;
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(vo::timeout_for(t, "/api/residents", {{"q", " 王 "}}), ms(1500));
  EXPECT_EQ(vo::timeout_for(t, "/api/households", {{"q", "H1"}}), ms(1500));
  EXPECT_EQ(vo::timeout_for(t, "/api/residents", {{"q", "  "}}), ms(6000));
  EXPECT_EQ(vo::timeout_for(t, "/api/households", {}), ms(6000));
  EXPECT_EQ(vo::timeout_for(t, "/api/residents/5", {{"q", "王"}}), ms(30000));
  // Both the query and the closing slash go, so the spellings of the list's address are recognised
  // as one.
  EXPECT_EQ(vo::bare_path("/api/residents/?x=1"), "/api/residents");
  EXPECT_TRUE(vo::is_resident_list(vo::bare_path("/api/residents/")));
}

TEST(OfflineRules, CacheQueryAndProbeTarget) {
  // Bad paging is mended and not refused: page 0 or "x" becomes 1, size 10000 is cut to 5000,
  // "abc" becomes 20 and 0 becomes 1. A missing life status means 在世, a given one is trimmed, and
  // online=False asks for masked numbers.
  struct Case {
    vc::Params q;
    int page, size;
    std::string life;
    bool masked;
  } cases[] = {
      {{}, 1, 20, "在世", false},
      {{{"page", "0"}, {"page_size", "10000"}, {"life_status", "全部"}}, 1, 5000, "全部", false},
      {{{"page", "x"}, {"page_size", "abc"}, {"online", "False"}}, 1, 20, "在世", true},
      {{{"page", "3"}, {"page_size", "0"}, {"life_status", " 去世 "}}, 3, 1, "去世", false},
  };
  for (const auto& c : cases) {
    auto cq = vo::cache_query(c.q, false);
    EXPECT_EQ(cq.page, c.page);
    EXPECT_EQ(cq.page_size, c.size);
    EXPECT_EQ(cq.life_status, c.life);
    EXPECT_EQ(cq.masked, c.masked);
  }
  // The second argument masks by itself, without online in the query.
  EXPECT_TRUE(vo::cache_query({}, true).masked);
  // The filter comes first, the record's status second. A record with no status counts as living:
  // kept under 在世, dropped under 去世.
  EXPECT_TRUE(vo::life_status_keeps("在世", ""));
  EXPECT_FALSE(vo::life_status_keeps("去世", ""));
  EXPECT_TRUE(vo::life_status_keeps("全部", "去世"));

  // The port comes from the address if it has one, else from the scheme: 443 for https, 80 for
  // http or no scheme at all. In [::1]:18765 the colons inside the brackets are not taken for the
  // port's. An address without a host gives no target.
  auto t = vo::probe_target("https://Office-PC/velso/");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->host, "Office-PC");
  EXPECT_EQ(t->port, 443);
  EXPECT_EQ(vo::probe_target("http://[::1]:18765")->port, 18765);
  EXPECT_EQ(vo::probe_target("192.168.1.5")->port, 80);
  EXPECT_FALSE(vo::probe_target("http://"));
  // Spaces, the case of the scheme and the closing slash do not matter, so two ways of typing one
  // address lead to the same copy.
  EXPECT_EQ(vo::host_key(" HTTP://192.168.1.5:18765/ "), "http://192.168.1.5:18765");
}

TEST(OfflineRules, LiveRepliesGetCountsAndAddressLabels) {
  json reply = {{"items",
                 {{{"id", 1}, {"household_id", 5}, {"group_name", "1组"}, {"head_name", "张三"}, {"member_count", 3}},
                  {{"id", 2}, {"household_id", 5}, {"group_name", "1组"}, {"head_name", "张三"}},
                  {{"id", 3}, {"household_id", 6}, {"group_name", "2组"}, {"head_name", "李四"}, {"life_status", "在世"}},
                  {{"id", 4}, {"household_id", 6}, {"group_name", "2组"}, {"head_name", "李四"}, {"life_status", "去世"}},
                  {{"id", 5}, {"household_id", nullptr}, {"head_name", ""}, {"address", "幸福路1号"}, {"member_count", 0}}}}};
  // Changes the reply in place. Resident 2 has no count and takes the 3 of resident 1 in household
  // 5. Nobody in household 6 brings a count, so its living members in the reply are counted:
  // residents 3 and 4 less the deceased one gives 1.
  vo::enrich_live_reply(reply);
  const json& it = reply["items"];
  EXPECT_EQ(it[1]["member_count"], 3);
  EXPECT_EQ(it[1]["house_address"], "1组张三屋（3人）");
  EXPECT_EQ(it[1]["address"], "1组张三屋（3人）");
  EXPECT_EQ(it[3]["member_count"], 1);  // the living members of household 6
  EXPECT_EQ(it[3]["house_address"], "2组李四屋（1人）");
  EXPECT_EQ(it[4]["address"], "幸福路1号");  // no head: no label
  EXPECT_FALSE(it[4].contains("house_address"));
  // A count of 0 leaves the bracket out of the label.
  EXPECT_EQ(vo::house_label("3组", "王五", 0), "3组王五屋");
  // A group without digits gets a number above any real one, which puts it behind the numbered
  // groups when the copy is sorted.
  EXPECT_EQ(vo::group_number("第12组"), 12);
  EXPECT_EQ(vo::group_number("东组"), 999999);
}

TEST(OfflineRules, AStatusIsReadToItsEndOnlyBeforeTheCap) {
  // Builds a page of n items that claims a total of its own, so the total can promise more than
  // the pages hold.
  auto page_of = [](int n, long long total) {
    json items = json::array();
    for (int i = 0; i < n; ++i) items.push_back({{"id", i + 1}});
    return json{{"total", total}, {"items", items}};
  };
  // The reading stops in different ways. 2 + 1 items reach the total of 3 and an empty page ends
  // the list, both finished. The cap of 2 pages stops at 4 of 10: neither finished nor failed. A
  // thrown error or a reply that is no object is a failure, and what earlier pages wrote still
  // counts: 2 for the error on page two, 0 for the array.
  struct Case {
    const char* name;
    std::vector<json> replies;  // one per page; a string throws
    int cap;
    bool finished, failed;
    long long written;
  } cases[] = {
      {"two pages to the total", {page_of(2, 3), page_of(1, 3)}, 30, true, false, 3},
      {"an empty page ends it", {page_of(2, 10), page_of(0, 10)}, 30, true, false, 2},
      {"the cap comes first", {page_of(2, 10), page_of(2, 10)}, 2, false, false, 4},
      {"a failure", {page_of(2, 10), json("boom")}, 30, false, true, 2},
      {"not an object", {json::array()}, 30, false, true, 0},
  };
  for (const auto& c : cases) {
    auto fetch = [&](int page) -> json {
      // Pages count from 1, the table from 0. A page beyond the table makes at() throw, so reading
      // on too far is noticed.
      const json& r = c.replies.at(static_cast<size_t>(page - 1));
      if (r.is_string()) throw std::runtime_error(r.get<std::string>());
      return r;
    };
    // Stands in for the store: it reports each page as fully written, and the pass adds these
    // numbers up.
    auto write = [](const json& items) { return static_cast<long long>(items.size()); };
    vo::StatusPass p = vo::read_status(c.cap, 2, fetch, write);
    EXPECT_EQ(p.finished, c.finished) << c.name;
    EXPECT_EQ(p.failed, c.failed) << c.name;
    EXPECT_EQ(p.written, c.written) << c.name;
  }
}

// Works on the store alone, without a server; the host is just the name under which rows are kept,
// and nothing connects to it.
class CacheStoreTest : public ::testing::Test {
 protected:
  TempHome home;
  std::string path() const { return (home.dir / vo::CACHE_FILE).string(); }
  // Each call goes through the key file and must give the same key again, or a store reopened in
  // the same test could not read the copy.
  std::string key() const { return *vo::cache_key((home.dir / vo::KEY_FILE).string()); }
  const std::string host = "http://10.0.0.2:18765";
};

TEST_F(CacheStoreTest, AnswersInHouseholdOrderAndMasksForViewers) {
  vo::CacheStore s(path(), key());
  // Chosen so that each sorting rule decides somewhere. Residents 5 and 4 are in group 2 with H10
  // and H8, and as text H10 is smaller. Residents 3 and 2 share H7 in group 10, where the head
  // leads. Resident 6 has a group without digits and resident 1 has none.
  json items = json::array({person(1, "王一", std::nullopt, "", ""), person(2, "王二", 7, "10组", "子", "H7"),
                            person(3, "王三", 7, "10组", "户主", "H7"), person(4, "李四", 8, "2组", "户主", "H8"),
                            person(5, "王五", 9, "2组", "户主", "H10"), person(6, "王六", 10, "东组", "户主", "H1")});
  items[5]["life_status"] = "去世";
  EXPECT_EQ(s.write(host, items, 100), 6);
  vo::CacheQuery all;
  all.masked = false;
  all.life_status = "全部";
  all.page_size = 50;
  // Grouped rows first, by the group's number (no digits last), then the
  // household number as text (H10 before H8), the head before the members,
  // and the people without a group last.
  EXPECT_EQ(ids_of(s.answer(host, all)), (std::vector<long long>{5, 4, 3, 2, 6, 1}));

  // The four matches in order are 5, 3, 2, 1, so with two to a page the second page holds 2 and 1.
  // The total counts the matches, whereas cache_total counts the whole copy with its 6 rows.
  vo::CacheQuery q = all;
  q.q = "王";
  q.life_status = "在世";
  q.masked = true;
  q.page_size = 2;
  q.page = 2;
  json r = s.answer(host, q);
  EXPECT_EQ(r["total"], 4);  // 王五 王三 王二 王一; 王六 is deceased
  EXPECT_EQ(ids_of(r), (std::vector<long long>{2, 1}));
  EXPECT_EQ(r["online"], false);
  EXPECT_EQ(r["offline_cache"], true);
  EXPECT_EQ(r["cache_total"], 6);
  // Masking keeps the first and last four characters of the identity number and, for the phone,
  // the first three and last four.
  EXPECT_EQ(r["items"][0]["id_card"], "4301**********1002");
  EXPECT_EQ(r["items"][0]["phone"], "138****1111");
  EXPECT_EQ(r["items"][0]["_offline_cache"], true);
  // Both living members of household 7 are counted although this page shows one of them, so the
  // count does not come from the page.
  EXPECT_EQ(r["items"][0]["member_count"], 2);
  EXPECT_EQ(r["items"][0]["house_address"], "10组户主7屋（2人）");
  EXPECT_FALSE(r["cache_updated_at"].get<std::string>().empty());

  q.q = "h10";  // the household number is not among the searched columns
  EXPECT_EQ(s.answer(host, q)["total"], 0);
  // The head's name is searched, so this finds 王五 of household 9. The page goes back to 1 because
  // a single match leaves page 2 empty.
  q.q = "户主9";
  q.page = 1;
  EXPECT_EQ(ids_of(s.answer(host, q)), (std::vector<long long>{5}));
}

TEST_F(CacheStoreTest, SealedAtRestPrivateAndReopened) {
  {
    vo::CacheStore s(path(), key());
    EXPECT_FALSE(s.loaded());
    s.write(host, json::array({person(1, "王一", 3, "1组", "户主")}), 100);
    // Writing the rows does not stand for saving them: the image is taken from the store and then
    // sealed into the file. The block ends here so that the stores below start from the file
    // alone.
    s.save_image(s.image());
  }
  const std::string bytes = *velso::files::read_file(path());
  // The marker at the front is readable as it is. The two searches that follow look for a number
  // and a name that the saved row contains.
  EXPECT_EQ(bytes.substr(0, 8), "VELSOSC1");
  EXPECT_EQ(bytes.find("430102196003011001"), std::string::npos);
  EXPECT_EQ(bytes.find("王一"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  // Read and write for the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  vo::CacheStore again(path(), key());
  EXPECT_TRUE(again.loaded());
  EXPECT_EQ(again.rows(host), 1);
  // Another key, or a damaged file, is an empty copy.
  vo::CacheStore foreign(path(), std::string(64, 'a'));
  // A copy that cannot be opened with the given key counts as absent; the constructor does not
  // throw and the store starts empty.
  EXPECT_FALSE(foreign.loaded());
  EXPECT_EQ(foreign.rows(host), 0);
  // The text begins with the right marker, so it has to be turned down for what follows it.
  std::ofstream(path(), std::ios::binary | std::ios::trunc) << "VELSOSC1 not really";
  vo::CacheStore damaged(path(), key());
  EXPECT_EQ(damaged.rows(host), 0);
  // Without a key nothing is written.
  vo::CacheStore keyless(path(), std::nullopt);
  // An exception, and not a quiet fall back to an unsealed file.
  EXPECT_THROW(keyless.save_image(keyless.image()), std::runtime_error);
}

TEST_F(CacheStoreTest, ADamagedPayloadIsAnsweredFromItsColumns) {
  std::string image;
  {
    vo::CacheStore s(path(), key());
    s.write(host, json::array({person(1, "王一", 3, "1组", "户主")}), 100);
    image = s.image();
  }
  // The stored record spoiled behind the store's back.
  const fs::path plain = home.dir / "plain.db";
  // The temporary stream closes at the end of this statement, so the bytes are on disk before
  // SQLite opens the file.
  std::ofstream(plain, std::ios::binary) << image;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(plain.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE residents SET payload = '{not json'", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  const std::string spoiled = *velso::files::read_file(plain);
  // Sealed again with the same marker and key, so the store opens the file as its own and meets
  // the damage in the payload, not in the seal.
  velso::files::write_atomic(path(), velso::storage::seal_bytes(velso::storage::kSearchCacheMagic, spoiled, key()));

  vo::CacheStore s(path(), key());
  vo::CacheQuery q;
  q.q = "王";
  q.masked = false;
  json r = s.answer(host, q);
  ASSERT_EQ(r["total"], 1);
  // The payload no longer parses, so these values come from the row's own columns. The household
  // id is still a number, and the address label is worked out from the columns as well.
  EXPECT_EQ(r["items"][0]["name"], "王一");
  EXPECT_EQ(r["items"][0]["household_id"], 3);
  EXPECT_EQ(r["items"][0]["house_address"], "1组户主3屋（1人）");
}

TEST_F(CacheStoreTest, TheCopyBelongsToOneHost) {
  vo::CacheStore s(path(), key());
  s.write(host, json::array({person(1, "王一", 3, "1组", "户主")}), 100);
  s.set_complete(host, true);
  EXPECT_TRUE(s.complete(host));
  const std::string other = "http://10.0.0.9:18765";
  // Reading under another host gives nothing but does not clear the copy; pruning for that host
  // removes nothing either.
  EXPECT_EQ(s.rows(other), 0);
  vo::CacheQuery q;
  EXPECT_EQ(s.answer(other, q)["total"], 0);
  EXPECT_EQ(s.prune(other, 1e12), 0);
  // The first write for another host is what replaces the copy: the old host's row is gone, and so
  // is the mark of completeness set above.
  s.write(other, json::array({person(2, "李二", 4, "2组", "户主")}), 200);
  EXPECT_EQ(s.rows(host), 0);
  EXPECT_EQ(s.rows(other), 1);
  EXPECT_FALSE(s.complete(other));  // the other host's copy starts anew
  EXPECT_EQ(s.answer(other, q)["cache_complete"], false);
}

// The wrapped GET and the sync against the real server.
class OfflineSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = std::make_unique<velso::test::TestServer>(velso::test::Backend::sqlite);
    // Kept as text because later steps destroy the server and still need its address, for instance
    // to look up the copy by host.
    base = "http://127.0.0.1:" + std::to_string(srv->port());
    api = std::make_unique<vc::Api>(base);
    api->set_token(srv->admin_token());
    group = row("village_groups", {{"name", "1组"}, {"sort_order", 1}});
    hid = row("households", {{"household_no", "H1"}, {"head_name", "王大"}, {"group_id", group}});
    // The number ends in 11230 plus the count of people so far, read before the new one is
    // appended: 王大 gets ...11230, 李三 as the third ...11232. The tests look for these endings.
    for (const char* name : {"王大", "王二", "李三", "王四"})
      people.push_back(row("residents", {{"name", name}, {"household_id", hid}, {"gender", "男"},
                                         {"relation", std::string(name) == "王大" ? "户主" : "子"},
                                         {"id_card", "4301021960030" + std::to_string(11230 + people.size())},
                                         {"phone", "13900002222"}, {"life_status", "在世"}}));
  }
  void TearDown() override {
    // The sync thread logs into lines under lines_mu. Both are declared after engine and so are
    // destroyed before it, which is why the engine is stopped here, ahead of the members. An
    // engine that is not kept in this member is not stopped here.
    if (engine) engine->stop();
  }
  // Uses a connection of its own and commits, so that the server's connections see the row.
  long long row(const std::string& table, const json& values) {
    auto c = srv->connect();
    long long id = velso::test::insert_row(*c, table, values);
    c->commit();
    return id;
  }
  // Engines made in one test share the copy and key files of home, so a later one starts from what
  // an earlier one saved. The admin role leaves the numbers unmasked until a test sets another.
  std::shared_ptr<vo::OfflineSearch> make(vo::Timings t = TempHome::fast()) {
    auto e = vo::OfflineSearch::create(*api, home.config(t), [this](const std::string& l) {
      std::lock_guard lk(lines_mu);
      lines.push_back(l);
    });
    e->set_role("admin");
    return e;
  }
  // Matches the beginning of a line and looks through the whole test so far; a line from an
  // earlier step satisfies it too.
  bool logged(const std::string& start) const {
    std::lock_guard lk(lines_mu);
    for (const auto& l : lines)
      if (l.rfind(start, 0) == 0) return true;
    return false;
  }
  // Waits for a line of the sync thread.
  bool wait_logged(const std::string& start) const {
    // 2000 rounds of 5 ms, so it gives up after about ten seconds.
    for (int i = 0; i < 2000; ++i) {
      if (logged(start)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Whether the copy on disk holds the whole register.
  bool stored_complete() const {
    // Opens the file with a store of its own, so it tells what was saved and not what an engine
    // holds in memory.
    vo::CacheStore copy(home.config().cache_path, vo::cache_key(home.config().key_path));
    return copy.complete(vo::host_key(base));
  }

  // Declared first and so destroyed last: the folder outlives the engine and the server.
  TempHome home;
  std::unique_ptr<velso::test::TestServer> srv;
  std::string base;
  // The engine is given a reference to this object, so it is declared before the engine and
  // outlives it.
  std::unique_ptr<vc::Api> api;
  std::shared_ptr<vo::OfflineSearch> engine;
  long long group = 0, hid = 0;
  std::vector<long long> people;
  std::vector<std::string> lines;
  mutable std::mutex lines_mu;  // the sync thread logs too
};

TEST_F(OfflineSearchTest, LiveListFillsTheCopyWhichAnswersOnceTheHostIsGone) {
  engine = make();
  ASSERT_TRUE(engine->install());
  EXPECT_FALSE(engine->install());  // the marker stops a second wrap
  // An ordinary list request is enough to fill the copy: the wrapper completes the reply with
  // labels and stores its four rows.
  json live = api->get("/api/residents", list_params());
  EXPECT_FALSE(live.contains("offline_cache"));
  ASSERT_EQ(live["total"], 4);
  EXPECT_EQ(live["items"][0]["house_address"], "1组王大屋（4人）");
  EXPECT_EQ(engine->cache_rows(), 4);

  srv.reset();  // the data host goes away; its port is closed
  // This keyword was not asked for while the host was there; the search runs over the rows copied
  // from the full list.
  json cached = api->get("/api/residents", list_params("李"));
  EXPECT_EQ(cached["offline_cache"], true);
  EXPECT_EQ(cached["online"], true);
  EXPECT_EQ(cached["total"], 1);
  EXPECT_EQ(cached["items"][0]["id_card"], "430102196003011232");
  EXPECT_EQ(cached["items"][0]["house_address"], "1组王大屋（4人）");
  EXPECT_TRUE(engine->offline());
  // The good probe of the live read counts for 3 s: the live request fails
  // on the network and the copy answers.
  EXPECT_TRUE(logged("serve-cache-fallback q_len=1 total=1")) << ::testing::PrintToString(lines);
  // The log gives the length of the keyword in characters, 1 for 李, and must not hold the keyword
  // itself.
  for (const auto& l : lines) EXPECT_EQ(l.find("李"), std::string::npos) << l;

  // A viewer gets the numbers masked, and online false.
  engine->set_role("viewer");
  json masked = api->get("/api/residents", list_params());
  EXPECT_EQ(masked["online"], false);
  EXPECT_EQ(masked["items"][0]["id_card"], "4301**********1230");
  // A filter the copy cannot honour ends in the network's failure.
  try {
    // All four residents are 男, but the copy does not try the filter: an unfiltered list passed
    // off as a filtered one would mislead.
    api->get("/api/residents", list_params("", "gender", "男"));
    ADD_FAILURE() << "a filtered list was answered";
  } catch (const vc::ApiError& e) {
    EXPECT_TRUE(e.network());
  }
  // Another host never sees this copy: without one of its own, the blocked answer.
  api->set_base("http://127.0.0.1:" + std::to_string(velso::platform::free_loopback_port()));
  // The list is answered with an empty reply and a message here, where the filtered request above
  // ended in an exception.
  json blocked = api->get("/api/residents", list_params());
  EXPECT_EQ(blocked["offline_blocked"], true);
  EXPECT_EQ(blocked["message"], vo::BLOCKED_MESSAGE);
  EXPECT_EQ(blocked["total"], 0);
}

TEST_F(OfflineSearchTest, AFailureOfTheReplyIsSentOnceMoreThroughTheWrappedGet) {
  int inner_calls = 0;
  // Wrapped before the engine is installed, so this counter sits inside the engine's wrapper and
  // sees just the requests passed on to it.
  api->wrap_get([&inner_calls](vc::Api::GetOp inner) -> vc::Api::GetOp {
    return [&inner_calls, inner](const std::string& p, const vc::Params& q) {
      ++inner_calls;
      return inner(p, q);
    };
  });
  engine = make();
  engine->install();
  EXPECT_EQ(api->get("/api/households", {{"q", ""}})["total"], 1);
  EXPECT_EQ(inner_calls, 0);  // the wrapper sends its own request
  try {
    // The host answered with 404, so the network is not at fault and the copy has no part in it.
    // The wrapper's own request fails first, the second goes through inner and raises the count to
    // 1, and its error reaches the caller.
    api->get("/api/no-such-route");
    ADD_FAILURE();
  } catch (const vc::ApiError& e) {
    EXPECT_EQ(e.status(), 404);
  }
  EXPECT_EQ(inner_calls, 1);
}

TEST_F(OfflineSearchTest, OnlyACompleteSyncPrunes) {
  vo::Timings capped = TempHome::fast();
  // Two rows to a page and one page make a capped pass see two residents of a status; with 30
  // pages the four fit easily.
  capped.sync_page_size = 2;
  capped.sync_pages = 1;
  vo::Timings full = capped;
  full.sync_pages = 30;

  auto report = make(full)->sync_once();
  EXPECT_TRUE(report.ran);
  EXPECT_TRUE(report.complete);
  EXPECT_EQ(report.rows, 4);
  // The host drops a resident: a capped pass (2 of 3 living) keeps it ...
  srv->exec("UPDATE residents SET deleted_at = CURRENT_TIMESTAMP WHERE id = %s", {people[3]});
  // The pass stops before the end of the list, so it cannot tell a resident who was dropped from
  // one on a page it did not read. Hence nothing is pruned and the copy keeps its 4 rows.
  report = make(capped)->sync_once();
  EXPECT_FALSE(report.complete);
  EXPECT_EQ(report.pruned, 0);
  EXPECT_EQ(report.rows, 4);
  // ... and says that it lacks rows; so does a failing one (the host
  // refuses the token), which leaves the copy as it was ...
  EXPECT_FALSE(stored_complete());
  api->set_token("not-a-token");
  // The host can be reached but refuses the requests, so no row is written. Taking that for an
  // empty register would wipe the copy.
  report = make(full)->sync_once();
  EXPECT_FALSE(report.complete);
  EXPECT_EQ(report.written, 0);
  EXPECT_EQ(report.rows, 4);
  EXPECT_TRUE(logged("sync-fail life=在世 page=1"));
  // ... and the next complete pass removes it; the copy on disk follows.
  api->set_token(srv->admin_token());
  // Now the list is read to its end: three residents are seen, and the fourth row of the copy, not
  // met in this pass, goes.
  report = make(full)->sync_once();
  EXPECT_TRUE(report.complete);
  EXPECT_EQ(report.pruned, 1);
  // A new engine loads the file, so the 3 shows that the pruned copy was saved.
  EXPECT_EQ(make(full)->cache_rows(), 3);
  EXPECT_TRUE(stored_complete());
}

TEST_F(OfflineSearchTest, TheFirstCopyIsMadeRightAfterTheLoginAndAPartialOneSaysSo) {
  vo::Timings t = TempHome::fast();
  // The first round comes at once and the later ones an hour apart, so the second sync of this
  // test can come from sync_soon() alone.
  t.sync_start = std::chrono::milliseconds(1);
  t.sync_trusted = t.sync_untrusted = std::chrono::hours(1);
  api->set_token("");
  engine = make(t);
  engine->install();
  engine->start_sync_thread();
  ASSERT_TRUE(wait_logged("sync-skip no-login"));
  // Without a login the round is skipped before a request is sent; it must not be logged as a
  // failure.
  EXPECT_FALSE(logged("sync-fail")) << ::testing::PrintToString(lines);

  // The login: a live page of two fills part of the copy, which says so.
  api->set_token(srv->admin_token());
  vc::Params two = list_params();
  // Loops by reference, since the page size is changed inside the list of parameters.
  for (auto& [k, v] : two)
    if (k == "page_size") v = "2";
  ASSERT_EQ(api->get("/api/residents", two)["items"].size(), 2u);
  // The store opened below reads the file, so the rows held in memory have to be saved first.
  ASSERT_TRUE(engine->save());
  {
    vo::CacheStore copy(home.config().cache_path, vo::cache_key(home.config().key_path));
    // With two of four residents copied, the reply itself says that it is incomplete, and the note
    // shown to the user is made from that.
    json partial = copy.answer(vo::host_key(base), vo::CacheQuery{});
    EXPECT_EQ(partial["cache_complete"], false);
    EXPECT_EQ(vc::offline_note(partial), "离线缓存不完整：已缓存 2 条");
  }
  // The main page built after the login asks for the sync, which runs at once.
  engine->sync_soon();
  // Four rows count as written although two were there before, since rows written again are
  // counted too. The server may go once this line is logged.
  ASSERT_TRUE(wait_logged("sync-done upserted=4 pruned=0 cache=4 complete=true"));
  srv.reset();
  json whole = api->get("/api/residents", list_params());
  EXPECT_EQ(whole["offline_cache"], true);
  EXPECT_EQ(whole["total"], 4);
  EXPECT_EQ(whole["cache_complete"], true);
  // Compared by its beginning, because the time that follows changes from run to run.
  EXPECT_EQ(vc::offline_note(whole).rfind("离线缓存 · 更新于 ", 0), 0u) << vc::offline_note(whole);
}

TEST_F(OfflineSearchTest, AnUnreachableHostSkipsTheSync) {
  engine = make();
  // The address changes after the engine was made, so the engine has to read it from the client
  // when the sync runs. The closed port ends the round before anything is fetched, and the engine
  // takes itself for offline.
  api->set_base("http://127.0.0.1:" + std::to_string(velso::platform::free_loopback_port()));
  EXPECT_FALSE(engine->sync_once().ran);
  EXPECT_TRUE(logged("sync-skip unreachable"));
  EXPECT_TRUE(engine->offline());
}
