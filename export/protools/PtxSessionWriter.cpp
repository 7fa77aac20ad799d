#include "export/protools/PtxSessionWriter.h"

bool BuildPTXFile(const std::string&, const PTXSessionOptions&, const std::vector<std::string>&,
                  const std::vector<std::string>&, const std::vector<int64_t>&, const std::vector<int64_t>&,
                  const std::vector<int64_t>&, const std::vector<int32_t>&, const std::vector<std::string>&,
                  const std::vector<int32_t>&, const std::vector<std::string>&, int32_t, const std::vector<int32_t>&,
                  const std::vector<int32_t>&, const std::vector<AAFClipAutomation>&, const std::vector<float>&,
                  const std::vector<AAFMarker>&, const AAFMultichannelPlan&, int64_t, float, bool, std::string& note)
{
    note = "the Pro Tools session writer is not built yet";
    return false;
}
