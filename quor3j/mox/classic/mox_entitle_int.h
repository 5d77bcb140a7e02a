// Settings of the access-list build that only tests and fuzz targets change.
#ifndef QUOR3J_MOX_CLASSIC_MOX_ENTITLE_INT_H
#define QUOR3J_MOX_CLASSIC_MOX_ENTITLE_INT_H

// Entries that composites may stand for in one build before the file is
// refused (default 1,000,000; 0 or less restores the default). Set before
// building, from one thread.
void entitleObj_SetExpansionLimit(long limit);
// Composites nested deeper than this many names are refused (default
// ENT_COMPOSITE_DEPTH; 0 or less restores it). Set before building, from one
// thread.
void entitleObj_SetNestingLimit(int limit);

#endif
