// What the record may say about the client directory: the checksum it keeps for each entry,
// and what it may still say while a run changes the directory.
#pragma once

#include "local/state.h"
#include "updater/catalog.h"

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kelvard {

// Whether the path identity `path` is `folder` or lies below it (pathIdentity forms).
bool within(const std::string& path, const std::string& folder);

// The names of a catalog, worked out once for every rule that compares its entries: the walk's
// look-ahead and the record while the run changes the directory.
struct CatalogNames {
    std::vector<std::string> relative;        // by index: the path below the client directory
    std::vector<std::string> identity;        // by index; empty for a refused path
    std::vector<bool> archive;                // by index: an archive the walk unpacks
    std::map<std::string, std::size_t> first; // the first index of each identity
    std::set<std::string> folders;            // every folder some entry lies in
    std::vector<std::string> destinations;    // the archives' directories, in catalog order
    std::vector<std::size_t> archivesBefore;  // by index: how many archives are listed before
};

CatalogNames namesOf(const Catalog& catalog);

// The checksum the record keeps for the catalog's entry at `index`: its CRC-32, and after it
// the signed SHA-256 when the catalog carries digests ("crc:sha256:<64 hex>"). A launcher with
// keys thus takes the record's word only for what a run with keys verified: a record written
// by a launcher without keys never names the second form.
std::string recordedChecksum(const Catalog& catalog, std::size_t index);
// Whether `recorded` is that checksum (in its normal form), read without writing it: the
// up-to-date check asks this of every entry.
bool recordedAs(std::string_view recorded, const Catalog& catalog, std::size_t index);

// The record to leave on disk from the moment a run first changes the client directory until
// it writes its own: no revision, and of `old` only what no step of the run can make untrue.
// A file stays when every entry of the catalog naming it asks for the recorded checksum (any
// download of it then brings those bytes again) and no archive of the catalog is unpacked
// where it lies; an unpacked archive stays when every entry of that name asks for the recorded
// archive and no file of the catalog lies where it unpacks (a download may write over a
// member). A repair keeps nothing: it may unpack every archive.
// Whatever the run then fails at, or wherever it is killed, the next run checks what changed.
UpdaterState recordWhileChanging(const UpdaterState& old, const Catalog& catalog, bool repair);

} // namespace kelvard
