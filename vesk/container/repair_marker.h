// Repair markers: "RepairMarker.psv" in a container's directory names what a later run must repair,
// the whole container (command 0) or the data of single files (command 1 and the encoding key).
// The older one-character marker "QELTRepair.mrk" can be tested for and deleted.
#pragma once

#include <oc/allocator.h>
#include <oc/vector.h>
#include <vesk/key.h>
#include <vesk/psv.h>
#include <vesk/result.h>

#include <cstdint>

enum veskRepairCommand : uint32_t {
    veskRepairContainer = 0,
    veskRepairData = 1,
};

struct veskRepairMarkerEntry {
    uint32_t command;  // veskRepairCommand
    veskKey eKey;      // all zero for a container entry
};

// Command of the older marker: 0 none, 1, 2.
using veskContainerRepairCmdV2 = uint32_t;

// The two fixed columns; the first line is an entry, not a header.
class veskPsvRepairMarkerReader : public veskPsvReader {
public:
    explicit veskPsvRepairMarkerReader(ocMemoryAllocator& allocator);
    bool ShouldParseHeader() override;
    bool OnHeaders() override { return false; }
    bool OnEntry() override;
    bool OnField(char* text, uint32_t length, const veskPsvManifestHeader& header) override;
    bool OnEnd() override { return true; }

    const ocVector<veskRepairMarkerEntry>& Entries() const { return m_entries; }

private:
    ocVector<veskRepairMarkerEntry> m_entries;
};

// "<command>|<key>\n", the key left out when all zero; returns the line's length (at most 35).
uint32_t veskRepairMarkerFormatLine(char* buffer, uint32_t size, const veskRepairMarkerEntry& entry);

veskResult veskRepairMarkerWriteEntry(const char* directory, const veskRepairMarkerEntry& entry);
veskResult veskRepairMarkerAddKeys(const char* directory, const veskKey* keys, unsigned count);
veskResult veskRepairMarkerRead(ocMemoryAllocator* allocator, const char* directory,
                                veskPsvRepairMarkerReader* reader);
// Keeps only the data entries.
veskResult veskRepairMarkerDeleteContainerEntries(const char* directory);
// Drops the data entries of these keys; the marker goes when nothing else is left in it.
veskResult veskRepairMarkerDeleteDataEntries(const char* directory, const veskKey* keys, unsigned count);
bool veskRepairMarkerExists(const char* directory);
veskResult veskRepairMarkerDelete(const char* directory);
bool veskRepairMarkerExistsV2(const char* directory, veskContainerRepairCmdV2& command);
void veskRepairMarkerDeleteV2(const char* directory);
