#pragma once
// What the Export tab asks of a Pro Tools session written beside the AAF. A
// plain value: the AAF export copies it before filling clipEQ.
#include "dsp/DeconEQ.h"

#include <cstdint>
#include <string>
#include <vector>

struct PTXSessionOptions {
    std::string templatesFolder; // the resources folder + "/ProTools"
    std::string version;         // the program's version text; "1" written when empty
    std::vector<int> busColours;   // per bus, 0xRRGGBB; 0 none
    std::vector<int> blockColours; // per result block, 0xRRGGBB; 0 none
    uint8_t clipEQFlag = 0;        // 1: the AAF export fills clipEQ before the call
    std::vector<DeconEQ::Settings> clipEQ; // per result block
};
