#include <fmt/format.h>

#include "database/changes.h"
#include "database/migration/migrator.h"
#include "database/migration/schema.h"

namespace kelvor::server::database::migration::m20261226_000002_add_change_counter {

const std::string_view kName = "m20261226_000002_add_change_counter";

namespace {

// PostgreSQL only: a counter of the committed transactions that changed what narinfo and
// nix-cache-info answers are made of, so that a server can tell changes by other processes
// apart from every other commit on the database server. SQLite needs none: a connection's
// data_version moves only with commits to its own database file.
//
// Every transaction that inserts, deletes or changes a `cache` row, an `object` row (its
// access time aside) or a `nar` row (its holder count aside) adds one to a slot of
// `change_counter` when it commits: the triggers are deferred, so the slot's row lock is
// taken last, when the transaction holds every other lock it needs, and the count becomes
// visible with the change itself. The slot is the backend's, so that concurrent writers
// rarely wait for each other's commit; readers sum the slots. A transaction counts once: the
// function notes the transaction it counted in a session setting.
std::vector<std::string> statements(Engine e) {
  if (e != Engine::Postgres) return {};
  std::string table = sql::quote_ident(changes::kCounterTable);
  std::vector<std::string> out;
  out.push_back(fmt::format(
      "CREATE TABLE {} (\"slot\" integer NOT NULL PRIMARY KEY, \"changes\" bigint NOT NULL)",
      table));
  out.push_back(fmt::format(
      "CREATE FUNCTION \"kelvor_count_change\"() RETURNS trigger LANGUAGE plpgsql "
      "SET search_path FROM CURRENT AS $body$\n"
      "BEGIN\n"
      "  IF current_setting('kelvor.change_counted_in', true) IS DISTINCT FROM "
      "txid_current()::text THEN\n"
      "    PERFORM set_config('kelvor.change_counted_in', txid_current()::text, false);\n"
      "    INSERT INTO {0} (\"slot\", \"changes\") VALUES (pg_backend_pid() % {1}, 1)\n"
      "      ON CONFLICT (\"slot\") DO UPDATE SET \"changes\" = {0}.\"changes\" + 1;\n"
      "  END IF;\n"
      "  RETURN NULL;\n"
      "END\n"
      "$body$",
      table, changes::kCounterSlots));
  struct Watched {
    std::string_view table;
    std::string_view updates;  // the columns whose update counts; empty: every column
  };
  const Watched watched[] = {
      {"cache", ""},
      {"object",
       "\"cache_id\", \"nar_id\", \"store_path_hash\", \"store_path\", \"references\", "
       "\"system\", \"deriver\", \"sigs\", \"ca\", \"created_at\", \"created_by\""},
      {"nar",
       "\"state\", \"nar_hash\", \"nar_size\", \"compression\", \"num_chunks\", "
       "\"created_at\", \"completeness_hint\""},
  };
  for (const Watched& w : watched) {
    out.push_back(fmt::format(
        "CREATE CONSTRAINT TRIGGER {} AFTER INSERT OR DELETE OR UPDATE{}{} ON {} "
        "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION \"kelvor_count_change\"()",
        sql::quote_ident(fmt::format("{}_counts_change", w.table)), w.updates.empty() ? "" : " OF ",
        w.updates, sql::quote_ident(w.table)));
  }
  return out;
}

}  // namespace

asio::awaitable<Result<void, sql::Error>> up(sql::Executor& db) {
  return exec_all(db, statements(db.engine()));
}

}  // namespace kelvor::server::database::migration::m20261226_000002_add_change_counter
