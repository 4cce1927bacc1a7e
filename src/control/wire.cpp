/*
 * Turns the coordinator's message structs into JSON and back. Each Encode overload drives a
 * JSONWriter in a fixed key order and passes it to finish, which reports a number that JSON cannot
 * hold. Each Decode overload goes through decodeObject, which parses one value, requires an object
 * or null, and hands a Reader to a lambda that copies the keys. Readers for array elements share
 * one Status with the outer Reader, so the first error met at either level is the one returned.
 */
#include "control/wire.h"

#include "common/json_writer.h"

#include <boost/json.hpp>
#include <cmath>
#include <limits>

namespace kestal::control {

namespace json = boost::json;

std::string BaseURL(std::string_view coordinatorURL) {
  while (coordinatorURL.ends_with('/')) {
    coordinatorURL.remove_suffix(1);
  }
  return std::string(coordinatorURL);
}

namespace {

// Validity is asked once, after the whole record is written, so the field writers need no error
// path of their own.
Result<std::string> finish(JSONWriter& w) {
  if (!w.Valid()) {
    return Fail("json: unsupported value: NaN or infinite number");
  }
  return w.Take();
}

// Writes into the caller's open writer without finishing it, so the same code serves a single
// record and the elements of the heartbeat's array.
void writePeerActivity(JSONWriter& w, const RelayPeerActivity& a) {
  w.BeginObject();
  w.Key("relay_id").String(a.RelayID);
  w.Key("peer_node_id").String(a.PeerNodeID);
  w.Key("first_seen").String(FormatRFC3339NanoLocal(a.FirstSeen));
  w.Key("last_seen").String(FormatRFC3339NanoLocal(a.LastSeen));
  w.Key("total_connects").Int(a.TotalConnects);
  w.Key("bytes_in").Int(a.BytesIn);
  w.Key("bytes_out").Int(a.BytesOut);
  w.Key("last_latency_ms").Int(a.LastLatencyMs);
  w.EndObject();
}

void writeCommand(JSONWriter& w, const RelayCommand& c) {
  w.BeginObject();
  w.Key("type").String(c.Type);
  w.Key("agent_id").String(c.AgentID);
  w.Key("target").String(c.Target);
  w.EndObject();
}

const char* kindName(const json::value& v) {
  switch (v.kind()) {
  case json::kind::null:
    return "null";
  case json::kind::bool_:
    return "bool";
  // Boost.JSON has three number kinds; error messages show them as one.
  case json::kind::int64:
  case json::kind::uint64:
  case json::kind::double_:
    return "number";
  case json::kind::string:
    return "string";
  case json::kind::array:
    return "array";
  case json::kind::object:
    return "object";
  }
  return "value";
}

// Reader pulls typed fields out of one JSON object, remembering the first mismatch while
// still reading every other field.
class Reader {
public:
  // `prefix` goes before the key in messages: with "peer_activities[2]." a bad field reads
  // "decode: peer_activities[2].bytes_in: cannot decode string as int64". The object and the
  // status are held by reference and must outlive the Reader.
  Reader(const json::object& obj, std::string prefix, Status& status)
      : obj_(obj), prefix_(std::move(prefix)), status_(status) {}

  void Str(std::string_view key, std::string& dst) {
    if (const json::value* v = find(key)) {
      if (v->is_string()) {
        dst.assign(v->get_string().data(), v->get_string().size());
      } else {
        mismatch(key, *v, "string");
      }
    }
  }

  // A number written with a fraction, such as 5.0, is parsed as a double and is a mismatch even
  // though its value is whole. On a mismatch `dst` keeps its earlier value.
  void Int(std::string_view key, int64_t& dst) {
    if (const json::value* v = find(key)) {
      if (v->is_int64()) {
        dst = v->get_int64();
      } else if (v->is_uint64() &&
                 v->get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        dst = static_cast<int64_t>(v->get_uint64());
      } else {
        mismatch(key, *v, "int64");
      }
    }
  }

  // Boost.JSON stores a parsed integer as int64 when it fits, so a plain 42 takes the second
  // branch and uint64 appears only above 9223372036854775807. A negative number is a mismatch.
  void Uint(std::string_view key, uint64_t& dst) {
    if (const json::value* v = find(key)) {
      if (v->is_uint64()) {
        dst = v->get_uint64();
      } else if (v->is_int64() && v->get_int64() >= 0) {
        dst = static_cast<uint64_t>(v->get_int64());
      } else {
        mismatch(key, *v, "uint64");
      }
    }
  }

  void Double(std::string_view key, double& dst) {
    if (const json::value* v = find(key)) {
      if (v->is_number()) {
        // Integers are accepted too, so 12 becomes 12.0.
        dst = v->to_number<double>();
      } else {
        mismatch(key, *v, "float64");
      }
    }
  }

  void Time(std::string_view key, SystemTime& dst) {
    if (const json::value* v = find(key)) {
      if (!v->is_string()) {
        mismatch(key, *v, "time");
        return;
      }
      auto t = ParseRFC3339(std::string_view(v->get_string().data(), v->get_string().size()));
      if (t) {
        dst = *t;
      } else {
        fail("decode: " + prefix_ + std::string(key) + ": " + t.error().Message());
      }
    }
  }

  // Array calls `each(element_object, element_prefix)` for every object element.
  template <typename F> void Array(std::string_view key, F&& each) {
    const json::value* v = find(key);
    if (v == nullptr) {
      return;
    }
    if (!v->is_array()) {
      mismatch(key, *v, "array");
      return;
    }
    size_t i = 0;
    for (const auto& el : v->get_array()) {
      // The index goes up for every element, including null and rejected ones, so it is the
      // element's position in the body.
      std::string elPrefix = prefix_ + std::string(key) + "[" + std::to_string(i++) + "].";
      if (el.is_object()) {
        each(el.get_object(), elPrefix);
      } else if (!el.is_null()) {
        // substr drops the final dot, so the message names the element itself, as in
        // "commands[1]". The bad element is skipped and the loop goes on.
        fail("decode: " + elPrefix.substr(0, elPrefix.size() - 1) + ": cannot decode " +
             kindName(el) + " as object");
      } else {
        // A null element counts as an empty object, so the callback still runs and appends a
        // record with default fields.
        each(json::object(), elPrefix);
      }
    }
  }

private:
  const json::value* find(std::string_view key) {
    auto it = obj_.find(key);
    // null is treated like a missing key: no error, and the destination is left alone.
    if (it == obj_.end() || it->value().is_null()) {
      return nullptr;
    }
    return &it->value();
  }
  void mismatch(std::string_view key, const json::value& v, const char* want) {
    fail("decode: " + prefix_ + std::string(key) + ": cannot decode " + kindName(v) + " as " +
         want);
  }
  void fail(std::string text) {
    // A Status is true while it holds no error, so later failures do not replace the first.
    if (status_) {
      status_ = Fail(std::move(text));
    }
  }

  const json::object& obj_;
  std::string prefix_;
  Status& status_;
};

// parseFirst parses the first JSON value of `body`; whatever follows it is ignored.
Result<json::value> parseFirst(std::string_view body) {
  size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) {
    return std::unexpected(ErrEmptyBody);
  }
  json::parse_options opts;
  opts.allow_invalid_utf8 = true; // re-encoded with replacement characters when written
  json::stream_parser parser(json::storage_ptr(), opts);
  json::error_code ec;
  parser.write_some(body.data(), body.size(), ec);
  // A bare number such as 42 could still go on, so the parser is not done until finish closes it.
  // For a cut-off body like {"a": finish reports the error instead.
  if (!ec && !parser.done()) {
    parser.finish(ec);
  }
  if (ec) {
    return Fail("decode: invalid JSON: " + ec.message());
  }
  return parser.release();
}

// Common path of the decoders. The target is not cleared: fields absent from the body keep their
// values and array elements are appended, so callers should pass a fresh record.
template <typename F> Status decodeObject(std::string_view body, F&& fill) {
  auto value = parseFirst(body);
  if (!value) {
    return std::unexpected(value.error());
  }
  // A body of null decodes like an object with no keys: success, with nothing filled.
  if (value->is_null()) {
    return {};
  }
  if (!value->is_object()) {
    return Fail(std::string("decode: cannot decode ") + kindName(*value) + " as object");
  }
  Status status;
  Reader r(value->get_object(), "", status);
  fill(r, status);
  return status;
}

} // namespace

Result<std::string> Encode(const RelayRegisterRequest& r) {
  JSONWriter w;
  w.BeginObject();
  // registerRelay fills the token and reregisterRelay the relay ID, so each of their requests
  // carries just one of these two keys.
  if (!r.Token.empty()) {
    w.Key("token").String(r.Token);
  }
  if (!r.RelayID.empty()) {
    w.Key("relay_id").String(r.RelayID);
  }
  if (!r.Name.empty()) {
    w.Key("name").String(r.Name);
  }
  w.Key("public_addr").String(r.PublicAddr);
  w.Key("region").String(r.Region);
  w.Key("max_connections").Int(r.MaxConnections);
  w.Key("version").String(r.Version);
  w.EndObject();
  return finish(w);
}

Result<std::string> Encode(const RelayRegisterResponse& r) {
  JSONWriter w;
  w.BeginObject();
  w.Key("relay_id").String(r.RelayID);
  w.Key("relay_secret").String(r.RelaySecret);
  w.EndObject();
  return finish(w);
}

Result<std::string> Encode(const RelayPeerActivity& r) {
  JSONWriter w;
  writePeerActivity(w, r);
  return finish(w);
}

Result<std::string> Encode(const RelayHeartbeatRequest& r) {
  JSONWriter w;
  w.BeginObject();
  w.Key("relay_id").String(r.RelayID);
  w.Key("version").String(r.Version);
  w.Key("connections").Int(r.Connections);
  w.Key("max_connections").Int(r.MaxConnections);
  w.Key("datagrams_per_second").Int(r.DatagramsPerSecond);
  w.Key("uptime_sec").Int(r.UptimeSec);
  w.Key("public_addr").String(r.PublicAddr);
  if (!r.HTTPAddr.empty()) {
    w.Key("http_addr").String(r.HTTPAddr);
  }
  if (!r.PeerActivities.empty()) {
    w.Key("peer_activities").BeginArray();
    for (const auto& a : r.PeerActivities) {
      writePeerActivity(w, a);
    }
    w.EndArray();
  }
  // Zero totals are left out and decode back to zero, the field's default.
  if (r.BytesInTotal != 0) {
    w.Key("bytes_in_total").Uint(r.BytesInTotal);
  }
  if (r.BytesOutTotal != 0) {
    w.Key("bytes_out_total").Uint(r.BytesOutTotal);
  }
  if (r.HandshakesTotal != 0) {
    w.Key("handshakes_total").Uint(r.HandshakesTotal);
  }
  // NaN is not "empty": it is written (and makes the record unencodable).
  if (r.P95Ms != 0 || std::isnan(r.P95Ms)) {
    w.Key("p95_ms").Double(r.P95Ms);
  }
  if (r.P99Ms != 0 || std::isnan(r.P99Ms)) {
    w.Key("p99_ms").Double(r.P99Ms);
  }
  w.EndObject();
  return finish(w);
}

Result<std::string> Encode(const RelayCommand& r) {
  JSONWriter w;
  writeCommand(w, r);
  return finish(w);
}

Result<std::string> Encode(const RelayHeartbeatResponse& r) {
  JSONWriter w;
  w.BeginObject();
  // Written even when there are no commands; the key then holds an empty array rather than being
  // absent.
  w.Key("commands").BeginArray();
  for (const auto& c : r.Commands) {
    writeCommand(w, c);
  }
  w.EndArray();
  if (!r.MeshCACert.empty()) {
    w.Key("mesh_ca_cert").String(r.MeshCACert);
  }
  w.EndObject();
  return finish(w);
}

Result<std::string> Encode(const CertRenewRequest& r) {
  JSONWriter w;
  w.BeginObject();
  w.Key("relay_id").String(r.RelayID);
  w.EndObject();
  return finish(w);
}

Result<std::string> Encode(const CertRenewResponse& r) {
  JSONWriter w;
  w.BeginObject();
  w.Key("ca_cert").String(r.CACert);
  if (!r.CACertPrev.empty()) {
    w.Key("ca_cert_prev").String(r.CACertPrev);
  }
  w.Key("cert").String(r.Cert);
  w.Key("key").String(r.Key);
  w.EndObject();
  return finish(w);
}

Status Decode(std::string_view body, RelayRegisterRequest& out) {
  return decodeObject(body, [&](Reader& r, Status&) {
    r.Str("token", out.Token);
    r.Str("relay_id", out.RelayID);
    r.Str("name", out.Name);
    r.Str("public_addr", out.PublicAddr);
    r.Str("region", out.Region);
    r.Int("max_connections", out.MaxConnections);
    r.Str("version", out.Version);
  });
}

Status Decode(std::string_view body, RelayRegisterResponse& out) {
  return decodeObject(body, [&](Reader& r, Status&) {
    r.Str("relay_id", out.RelayID);
    r.Str("relay_secret", out.RelaySecret);
  });
}

Status Decode(std::string_view body, RelayHeartbeatRequest& out) {
  return decodeObject(body, [&](Reader& r, Status& status) {
    r.Str("relay_id", out.RelayID);
    r.Str("version", out.Version);
    r.Int("connections", out.Connections);
    r.Int("max_connections", out.MaxConnections);
    r.Int("datagrams_per_second", out.DatagramsPerSecond);
    r.Int("uptime_sec", out.UptimeSec);
    r.Str("public_addr", out.PublicAddr);
    r.Str("http_addr", out.HTTPAddr);
    r.Array("peer_activities", [&](const json::object& o, const std::string& prefix) {
      RelayPeerActivity a;
      // `prefix` and the shared `status` carry errors in this record to the outer result. The
      // record is appended below even when one of its fields was bad.
      Reader e(o, prefix, status);
      e.Str("relay_id", a.RelayID);
      e.Str("peer_node_id", a.PeerNodeID);
      e.Time("first_seen", a.FirstSeen);
      e.Time("last_seen", a.LastSeen);
      e.Int("total_connects", a.TotalConnects);
      e.Int("bytes_in", a.BytesIn);
      e.Int("bytes_out", a.BytesOut);
      e.Int("last_latency_ms", a.LastLatencyMs);
      out.PeerActivities.push_back(std::move(a));
    });
    r.Uint("bytes_in_total", out.BytesInTotal);
    r.Uint("bytes_out_total", out.BytesOutTotal);
    r.Uint("handshakes_total", out.HandshakesTotal);
    r.Double("p95_ms", out.P95Ms);
    r.Double("p99_ms", out.P99Ms);
  });
}

Status Decode(std::string_view body, RelayHeartbeatResponse& out) {
  return decodeObject(body, [&](Reader& r, Status& status) {
    r.Array("commands", [&](const json::object& o, const std::string& prefix) {
      RelayCommand c;
      Reader e(o, prefix, status);
      e.Str("type", c.Type);
      e.Str("agent_id", c.AgentID);
      e.Str("target", c.Target);
      // A command whose fields failed to decode still joins the list, with those fields empty; the
      // returned Status tells the caller.
      out.Commands.push_back(std::move(c));
    });
    r.Str("mesh_ca_cert", out.MeshCACert);
  });
}

Status Decode(std::string_view body, CertRenewRequest& out) {
  return decodeObject(body, [&](Reader& r, Status&) { r.Str("relay_id", out.RelayID); });
}

// A missing key leaves its string empty without an error, so success alone does not mean that a
// certificate and key arrived.
Status Decode(std::string_view body, CertRenewResponse& out) {
  return decodeObject(body, [&](Reader& r, Status&) {
    r.Str("ca_cert", out.CACert);
    r.Str("ca_cert_prev", out.CACertPrev);
    r.Str("cert", out.Cert);
    r.Str("key", out.Key);
  });
}

} // namespace kestal::control
