// The TXTR reader: one texture-table entry per page, then the loaded TPAG
// entries and the texture groups' page lists turned from TXTR indices into
// texture ids.
#pragma once

class ChunkView;

bool TXTR_Load(const ChunkView& body);
