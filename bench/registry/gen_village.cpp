// Writes a synthetic village into a new database:
//   gen_village FILE [RESIDENTS]           a single-machine SQLite file
//   gen_village mysql:NAME [RESIDENTS]     a new MariaDB database on the
//                                          server of VELSO_TEST_MYSQL_*
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/schema/schema.hpp"
#include "bench/registry/village.hpp"

namespace {

// An unset variable becomes an empty string, because building a std::string from a null pointer is
// undefined.
std::string env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

// Creates the database, applies the schema and returns an open connection to it. CREATE DATABASE
// has no IF NOT EXISTS, so a name already in use fails instead of filling an existing database.
velso::db::ConnPtr open_mysql(const std::string& name) {
  velso::db::MysqlSettings s;
  s.host = env("VELSO_TEST_MYSQL_HOST");
  s.port = static_cast<unsigned>(std::atoi(env("VELSO_TEST_MYSQL_PORT").c_str()));
  s.user = env("VELSO_TEST_MYSQL_USER");
  s.password = env("VELSO_TEST_MYSQL_PASSWORD");
  // The target does not exist yet, so the first connection goes to the server's own "mysql"
  // database.
  s.database = "mysql";
  // A database name cannot be a bound parameter and is joined into the SQL text, so only letters,
  // digits and underscores are let through.
  for (char ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_') throw std::runtime_error("bad database name");
  auto admin = velso::db::connect_mysql(s);
  admin->exec("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  admin->commit();
  s.database = name;
  auto c = velso::db::connect_mysql(s);
  std::ifstream in(velso::schema::find_schema_file());
  std::stringstream text;
  text << in.rdbuf();
  velso::schema::apply_schema_mysql(*c, text.str());
  // release() hands the connection over to the returned pointer, which then owns it alone.
  return velso::db::ConnPtr(c.release(), {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE|mysql:NAME [RESIDENTS]\n", argv[0]);
    return 2;
  }
  std::string target = argv[1];
  velso::bench::VillageSpec village;
  if (argc > 2) village.residents = std::atoll(argv[2]);
  velso::db::ConnPtr c;
  // The prefix has six characters, so "mysql:demo" creates the database demo; any other target is
  // taken as a file path.
  if (target.rfind("mysql:", 0) == 0) {
    c = open_mysql(target.substr(6));
  } else {
    // Checked before the schema is set up, so an existing file is left untouched.
    if (std::filesystem::exists(target)) {
      std::fprintf(stderr, "%s exists\n", target.c_str());
      return 1;
    }
    const std::string pw = env("VELSO_INITIAL_ADMIN_PASSWORD");
    velso::schema::init_sqlite_db(target, pw.empty() ? "admin-pass-1" : pw);
    c = velso::db::ConnPtr(velso::db::connect_sqlite(target).release(), {});
  }
  auto st = velso::bench::fill_village(*c, village);
  std::printf("%lld residents, %lld households, %lld houses, %lld groups; largest household %lld\n", st.residents,
              st.households, st.houses, st.groups, st.largest_household);
  return 0;
}
