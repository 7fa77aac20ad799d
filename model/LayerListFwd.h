#pragma once
// The list of layers (Engine::results and every copy of it), for headers that
// only name it; model/ResultBlock.h defines it.
template <class T>
class TieredVector;
struct ResultBlock;
using LayerList = TieredVector<ResultBlock>;
