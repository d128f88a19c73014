// Builds the register service's field sources from its settings: one
// function per field protocol, each adding its sources to the list (the
// index of a source in the list is the one its batches carry).
#ifndef FIELD_SOURCES_H
#define FIELD_SOURCES_H

#include <memory>
#include <vector>

#include "CFieldSource.h"
#include "CRmsInbox.h"
#include "rmsd_settings.h"

typedef std::vector<std::unique_ptr<CFieldSource>> FieldSourceList;

// Every source the settings name, not started; a setting or file that
// cannot be used is logged and its sources left out.
FieldSourceList vecMakeFieldSources(const _SRmsdSettings& stSettings, CRmsInbox& oInbox);

#endif
