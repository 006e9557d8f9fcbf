// Idempotent POSTs: the reply of a request with an Idempotency-Key is stored in the
// transaction of the writes it answers and replayed for a retry of the same request.
#include <signal.h>

#include "cloud/api/app.hpp"

namespace quorvex::cloud {

using http::ApiError;
using http::json;

namespace {
constexpr std::int64_t idempotency_window = 24 * 3600;
// A key claimed by a long-running request (analysis) that never stored its reply (the server
// stopped in between) is free again after this long.
constexpr std::int64_t idempotency_pending_window = 600;
// The longest reply kept as it was sent. A longer one (a task of large fields, say) keeps the id
// of the record it answered, and a replay reads that record again; an analysis reply that long
// is not kept, and a retry runs afresh. A record so stays small, however large its reply.
constexpr std::size_t idempotency_reply_bytes = 64 * 1024;

// The reply to a replay whose first reply was not kept: the record as it is now, with the first
// reply's status and message; only its id when the record is gone since.
http::Response rebuilt(Context& ctx, const Route& route, int status, const std::string& stored) {
  auto kept = json::parse(stored, nullptr, false);
  if (kept.is_discarded() || !kept.is_object() || !route.rebuild) throw ApiError{500, "internal server error"};
  json data;
  try {
    data = route.rebuild(ctx, kept["id"]);
  } catch (const ApiError& e) {
    if (e.status != 404) throw;
    data = json{{"id", kept["id"]}};
  }
  auto r = http::ok(std::move(data), kept.value("message", "ok"));
  r.status = status;
  return r;
}

// What the key's record keeps of `response`: {body, rebuild}, one of them null; nullopt when the
// reply is too long to keep and cannot be rebuilt.
std::optional<std::pair<db::Value, db::Value>> kept_reply(const Route& route, const http::Response& response) {
  if (response.body.size() <= idempotency_reply_bytes) return std::pair<db::Value, db::Value>{response.body, nullptr};
  if (!route.rebuild) return std::nullopt;
  auto body = json::parse(response.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body["data"].is_object() || !body["data"].contains("id"))
    return std::nullopt;
  json kept{{"id", body["data"]["id"]}, {"message", body.value("message", "ok")}};
  return std::pair<db::Value, db::Value>{nullptr, dump_json(kept)};
}

// An account keeps its newest replay records up to the bound: an older answered one is dropped
// (a retry of its request runs afresh), so a client sending a key with every POST stores no more
// than that. Records still being answered stay.
void drop_oldest_keys(Services& s, std::int64_t user_id) {
  auto cut = s.query(
      "SELECT created_at, key FROM idempotency_keys WHERE user_id = ? ORDER BY created_at DESC, key DESC LIMIT 1 "
      "OFFSET ?",
      {user_id, s.config.max_idempotency_keys_per_user});
  if (cut.empty()) return;
  const auto created = cut.at(0, "created_at").as_int();
  s.query(
      "DELETE FROM idempotency_keys WHERE user_id = ? AND status <> 0 AND (created_at < ? OR (created_at = ? AND key "
      "<= ?))",
      {user_id, created, created, cut.at(0, "key").as_text()});
}

// Claims `key` for this request, or answers the reply stored for it (replay, 409, 422).
std::optional<http::Response> claim_key(Services& s, Context& ctx, const Route& route, const std::string& key,
                                        const std::string& fingerprint) {
  const auto now = s.now();
  auto claimed = s.query(
      "INSERT INTO idempotency_keys (user_id, key, request, status, body, created_at) VALUES (?, ?, ?, 0, NULL, ?) "
      "ON CONFLICT (user_id, key) DO NOTHING",
      {ctx.user_id, key, fingerprint, now});
  if (claimed.affected == 1) {
    drop_oldest_keys(s, ctx.user_id);
    return std::nullopt;
  }
  auto existing =
      s.query("SELECT request, status, body, rebuild, created_at FROM idempotency_keys WHERE user_id = ? AND key = ?",
              {ctx.user_id, key});
  if (existing.empty()) throw ApiError{409, "a request with this Idempotency-Key is still being handled"};
  const auto created = existing.at(0, "created_at").as_int();
  const int status = static_cast<int>(existing.at(0, "status").as_int());
  const bool expired = created <= now - idempotency_window;
  const bool abandoned = status == 0 && created <= now - idempotency_pending_window;
  if (!expired && !abandoned) {
    if (existing.at(0, "request").as_text() != fingerprint)
      throw ApiError{422, "this Idempotency-Key was already used for another request"};
    if (status == 0) throw ApiError{409, "a request with this Idempotency-Key is still being handled"};
    http::Response replay;
    if (const auto& rebuild = existing.at(0, "rebuild"); !rebuild.is_null()) {
      replay = rebuilt(ctx, route, status, rebuild.as_text());
    } else {
      replay.status = status;
      replay.body = existing.at(0, "body").as_text();
    }
    replay.headers.emplace_back("Idempotent-Replayed", "true");
    return replay;
  }
  // A stale record: taken over only if no other request took it over first.
  auto retaken = s.query(
      "UPDATE idempotency_keys SET request = ?, status = 0, body = NULL, rebuild = NULL, created_at = ? "
      "WHERE user_id = ? AND key = ? AND created_at = ? AND status = ?",
      {fingerprint, now, ctx.user_id, key, created, status});
  if (retaken.affected != 1) throw ApiError{409, "a request with this Idempotency-Key is still being handled"};
  return std::nullopt;
}

}  // namespace

// The reply of an idempotent POST is stored in the transaction of the writes it answers, so a
// crash leaves either both (a retry replays the reply) or neither (a retry runs afresh).
// Analysis requests run too long to hold a transaction: their key is claimed first and freed
// again when the reply is never stored.
http::Response run_idempotent(Services& s, Context& ctx, const Route& route) {
  const std::string key = ctx.request.header("idempotency-key");
  if (key.size() > 200) throw ApiError{400, "Idempotency-Key is too long"};
  if (key.find('\0') != std::string::npos) throw ApiError{400, "Idempotency-Key must not contain NUL characters"};
  // The body is part of the request: the same key with another body is refused.
  const std::string fingerprint = ctx.request.method + " " + ctx.path + " " + token_hash(ctx.request.body);
  const bool long_running = is_analysis_path(ctx.path);
  if (route.prepare) route.prepare(ctx);
  std::optional<Transaction> unit;
  if (!long_running) unit.emplace(s);
  if (auto stored = claim_key(s, ctx, route, key, fingerprint)) return std::move(*stored);

  http::Response response;
  try {
    Transaction work(s);  // a refused request's own writes are undone, its reply is kept
    response = route.run(ctx);
    if (response.status < 500 && !response.file) work.commit();
  } catch (const ApiError& e) {
    response = http::error(e);
  } catch (...) {
    if (long_running) s.query("DELETE FROM idempotency_keys WHERE user_id = ? AND key = ?", {ctx.user_id, key});
    throw;
  }
  auto kept = kept_reply(route, response);
  if (!kept && !long_running) {
    // Every route that writes in the transaction and may answer this long rebuilds its reply.
    kept.emplace(response.body, nullptr);
  }
  if (response.status >= 500 || response.status == 429 || response.file || !kept) {
    // Nothing is stored: a retry runs afresh (the transaction, if any, rolls back); a throttled
    // request, too, is to be tried again later.
    if (long_running) s.query("DELETE FROM idempotency_keys WHERE user_id = ? AND key = ?", {ctx.user_id, key});
    return response;
  }
  if (s.fault() == "after-write") raise(SIGKILL);
  s.query("UPDATE idempotency_keys SET status = ?, body = ?, rebuild = ? WHERE user_id = ? AND key = ?",
          {response.status, kept->first, kept->second, ctx.user_id, key});
  if (unit) unit->commit();
  return response;
}

}  // namespace quorvex::cloud
