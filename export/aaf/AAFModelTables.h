#pragma once
// The transcription the model is parsed from: plain rows, so a review reads
// them beside the object specification line by line.
#include "export/aaf/AAFModel.h"

namespace AAFModel {

struct ClassRow {
    const char* name;
    const char* id;
    const char* parent;
    bool concrete;
    bool meta;
};
struct PropertyRow {
    const char* cls;
    const char* name;
    const char* id;
    uint16_t pid;
    const char* type;
    bool optional;
    bool unique;
};
struct TypeRow {
    const char* name;
    const char* id;
    TypeKind kind;
    const char* a;
    const char* b;
    int n;
};

extern const ClassRow kClassRows[];
extern const int kClassRowCount;
extern const PropertyRow kPropertyRows[];
extern const int kPropertyRowCount;
extern const TypeRow kTypeRows[];
extern const int kTypeRowCount;

} // namespace AAFModel
