// Whether the index store's readers read the file through a memory map. A process that serves
// reads wants it (the default): a reader's connection is warmed by the map it kept idle. A process
// that writes a large index (a backup) turns it off, so that the pages its readers touch do not
// count again in its memory beside its writers' (writers never map the file: every connection maps
// the whole file, and each touched page counts once per map). Thread-safe; it holds for the
// connections opened, and set back to the usual reads, from then on.
#pragma once

namespace I2 {

void MapIndexReaders(bool mapped);
bool IndexReadersMapped();

}  // namespace I2
