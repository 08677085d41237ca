// The export age filter's wrappers (see export_age.hpp).
#include "extensions/export_age/export_age.hpp"

#include <exception>

#include "extensions/export_age/export_age_rules.hpp"
#include "util/clock.hpp"

namespace velso::ext::export_age {

namespace {

std::string bound_text(const std::optional<long long>& b) { return b ? std::to_string(*b) : "None"; }

}  // namespace

bool install(Loaders& l, client::Api& api) {
  // The mark is set on the access object itself, so a second install finds it and adds no second
  // layer of wrappers.
  if (!api.mark(MARKER)) return false;
  // Copied, so the wrapper kept by the access object doesn't refer back to the loaders.
  const ProofFiles proof = l.proof();
  api.wrap_get([](client::Api::GetOp inner) {
    return [inner](const std::string& path, const client::Params& params) {
      if (!is_export_request(path)) return inner(path, params);
      AgeBounds bounds;  // this request's own; a plain get has nothing to filter
      std::string p = strip_bounds_from_path(path, bounds);
      // The path is stripped before the parameters, so a bound given in both places takes the
      // value from the parameters.
      return inner(p, strip_bounds_from_params(params, bounds));
    };
  });
  proof.append(PROOF_FILE, "patched Api.get v4");
  api.wrap_get_bytes([proof](client::Api::GetBytesOp inner) {
    return [inner, proof](const std::string& path, const client::Params& params) {
      if (!is_export_request(path)) return inner(path, params);
      AgeBounds bounds;
      std::string p = strip_bounds_from_path(path, bounds);
      std::string bytes = inner(p, strip_bounds_from_params(params, bounds));
      // An export without usable bounds is handed back byte for byte, without reading the
      // workbook.
      if (!bounds.any()) return bytes;
      try {
        FilterResult r = filter_workbook(bytes, bounds, clock::today());
        proof.append(PROOF_FILE, "filtered xlsx amin=" + bound_text(bounds.lo) + " amax=" + bound_text(bounds.hi) +
                                     " kept=" + std::to_string(r.kept) + " bytes=" + std::to_string(r.bytes.size()));
        return std::move(r.bytes);
      } catch (const std::exception& e) {
        proof.append(PROOF_FILE, std::string("filter fail ") + e.what());
        return bytes;  // the export never fails because of the filter
      }
    };
  });
  proof.append(PROOF_FILE, "patched Api.get_bytes v4");
  proof.append(PROOF_FILE, "export_age_fix v4 installed api=1");
  return true;
}

Module export_age_fix_module(Loaders& l) {
  Module m;
  // Answers true whether it installed now, found the mark or failed; a failure shows in the proof
  // file alone.
  m.ops["install"] = [&l] {
    try {
      install(l, client::api);
    } catch (const std::exception& e) {
      l.proof().append(PROOF_FILE, std::string("install fail ") + e.what());
    }
    return true;
  };
  return m;
}

}  // namespace velso::ext::export_age
