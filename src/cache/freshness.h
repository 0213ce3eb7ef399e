// The HTTP rules of a shared cache, apart from the store that keeps the objects: what may be
// cached, what a stored head says about freshness, when an object is stale, what a request's
// Cache-Control demands, and which codings a client takes.
#pragma once

#include <ctime>
#include <string_view>

struct CACHEMAP;
struct HEADER;

// Whether a request may be answered from or stored in the cache, or whether a response may be
// stored: only what HTTP lets a shared cache keep (status 200, nothing private or no-store,
// no Set-Cookie, no Vary beyond Accept-Encoding; a plain GET without credentials or range).
bool freshness_cacheable(const HEADER *h);

// Reads once what the object's stored head says about freshness (Expires, Last-Modified,
// max-age, must-revalidate, no-cache) into its head_* members, and sets `facts`.
void freshness_head_facts(CACHEMAP *entry);

// The object's expiry, heuristic expiry and must_revalidate at `now`, from its head and the
// bounds of its refresh rule; sets CACHE_EXPIRED when it is stale (and CACHE_VIOLATION for a
// head that forbids keeping it), clears it otherwise. An object without a head is expired.
void freshness_check_header(CACHEMAP *entry, time_t now);

// Whether the object must be validated with the origin before it answers the request: it is
// stale (a client's max-stale may lift that, a server's must-revalidate may not), or the
// request's Cache-Control (no-cache, no-store, max-age, min-fresh) demands it. A prefetched
// object is fresh but for a client's no-cache or no-store.
bool freshness_must_validate(const HEADER &request, const CACHEMAP &entry);

// Whether the client demands the origin's own answer, not one the cache holds or shares with
// other clients: Cache-Control no-cache or no-store, or Pragma no-cache.
bool freshness_wants_origin(const HEADER &request);

// Whether an Accept-Encoding value takes `coding`: named with a q above zero.
bool freshness_accepts_coding(std::string_view accept_encoding, std::string_view coding);
