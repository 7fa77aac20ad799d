// The scatter simulation: controls of an event, the falling model and the
// swarm. Float and double are mixed exactly where stored hits expect them;
// read every cast below as part of the result.
#include "audio/generators/ScatterSim.h"

#include "model/Engine.h"
#include "model/SyncEvent.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <cmath>

namespace Scatter {

namespace {

constexpr double kTwoPi = 6.283185307179586;
// Equals sqrt(-2 ln 1e-12), about sqrt(55.262). As the cosine is at most 1, no draw from
// NormalClamped goes beyond plus or minus 7.44.
constexpr double kClampedRadius = 7.4338443776996765;

} // namespace

double Rng::Normal()
{
    // Two named draws fix which value becomes the radius and which the angle. Inside one
    // expression the order of the two calls would be left to the compiler.
    const double u1 = Next();
    const double u2 = Next();
    return std::sqrt(-2.0 * std::log(std::max(u1, 1e-12))) * std::cos(kTwoPi * u2);
}

double Rng::NormalClamped()
{
    const double u1 = Next();
    const double u2 = Next();
    const double r = u1 < 1e-12 ? kClampedRadius : std::sqrt(-2.0 * std::log(u1));
    return r * std::cos(kTwoPi * u2);
}

// The two passes stir the seed through all 64 bits before the first draw. Seed 0 still starts from
// a nonzero state, which matters because xorshift maps zero to zero and would stay there.
Rng Rng::FromSeed(uint32_t seed)
{
    Rng r;
    r.s = 0x9e3779b97f4a7c15ull ^ ((uint64_t)seed * 0xa36a9465a325da06ull + 0xd1b54a32d192ed03ull);
    r.Pass();
    r.Pass();
    return r;
}

// The multiplier is odd and the xor and passes are reversible, so two different x never give the
// same starting state.
Rng Rng::Mix64(uint64_t x)
{
    Rng r;
    r.s = (x * 0xd1b54a32d192ed03ull) ^ 0x9e3779b97f4a7c15ull;
    r.Pass();
    r.Pass();
    return r;
}

double DensityAt(const std::vector<float>& density, double p)
{
    const size_t n = density.size();
    if (n == 0)
        return 1.0;
    if (n == 1)
        return density[0];
    const double x = std::clamp(p, 0.0, 1.0) * (double)(n - 1);
    // Stopping at n - 2 keeps k + 1 inside the curve. With 256 points, p = 0.5 gives x = 127.5 and
    // averages points 127 and 128, while p = 1 gives k = 254, f = 1 and reads the last point
    // alone.
    const size_t k = std::min((size_t)x, n - 2);
    const double f = x - (double)k;
    return density[k + 1] * f + (1.0 - f) * density[k];
}

float MeanWeight(const SyncEvent& ev)
{
    float sum = 0.0f;
    for (int k = 0; k < 256; k++) {
        // Dividing and multiplying back can leave p a rounding step away from k, so the
        // interpolation below may mix in a trace of a neighbour. The sum depends on that, so p
        // cannot simply be replaced by k.
        const float p = ((float)k / 255.0f) * 255.0f;
        const int i = std::clamp((int)p, 0, 254);
        const float v = ev.weight[(size_t)i] + (p - (float)i) * (ev.weight[(size_t)i + 1] - ev.weight[(size_t)i]) +
                        ev.weightOffset;
        sum += Clamp01(v);
    }
    return sum * (1.0f / 256.0f);
}

// Takes one value from the run's single random stream and stores the state back. The constructor,
// Emit and Contact all share this stream, so one added, removed or reordered draw changes
// everything random that follows.
double Sim::Draw()
{
    Rng r{rng};
    const double u = r.Next();
    rng = r.s;
    return u;
}

// Prepares the whole run: either BuildSwarm computes all calls at once, or the emission list is
// made here and Step later launches and moves it. Landing times are drawn first and launch times
// worked back from them, so the contacts follow the density curve whatever the flight times are.
Sim::Sim(const Controls& c) : controls(c)
{
    rng = Rng::FromSeed(controls.seed).s;
    const float f = Clamp01(controls.floatAmount);
    floatness = f;
    // Both scales run geometrically with f. The heft factor is 25 to the power -f, from 1 down to
    // 0.04. The fall speed goes from 9 at f = 0 through about 1.9 at 0.5 to 0.4 at f = 1.
    heftScale = (float)std::exp(-3.2188758248682006 * f);
    fallSpeed = (float)std::exp((1.0 - f) * 2.1972245773362196 + f * (-0.916290731874155));
    if (controls.swarm) {
        swarm = true;
        BuildSwarm();
        return;
    }

    // Cumulative density over 1024 steps: where the landings fall.
    const double rate = std::clamp((double)controls.maxRate, 0.0, 1000.0);
    const double D = std::max((double)controls.duration, 0.01);
    std::vector<double> table(1025, 0.0);
    for (int i = 0; i < 1024; i++)
        table[(size_t)i + 1] =
            table[(size_t)i] + std::max(DensityAt(controls.density, (i + 0.5) / 1024.0), 0.0) * rate * D / 1024.0;
    const double total = table[1024];
    // A NaN or infinite total, for instance from a NaN rate, yields no emissions. The cap at 1e9
    // keeps lround inside a 32-bit long. Density 1 at rate 1000 over 2 s gives a total of 2000 and
    // as many emissions.
    const long N = std::isfinite(total) ? std::lround(std::min(total, 1e9)) : 0;
    if (N > 0) {
        const size_t count = std::min((size_t)N, kMaxEmissions);
        emissions.reserve(count);
        const double K = fallSpeed;
        for (size_t n = 0; n < count; n++) {
            // Inverts the cumulative table: a uniform share of the total is located in a step,
            // then placed linearly within it. With constant density, a total of 2000 and D = 2, K0
            // = 500 gives j = 256, frac = 1 and t = 0.5 s. Scaling by total and not by count means
            // that the emission cap thins the event evenly instead of cutting off its end.
            const double K0 = Draw() * total;
            size_t j = (size_t)(std::lower_bound(table.begin(), table.end(), K0) - table.begin());
            // K0 = 0 finds entry 0, which has no predecessor, so the index is raised to 1.
            j = std::clamp<size_t>(j, 1, 1024);
            const double frac = table[j] > table[j - 1] ? (K0 - table[j - 1]) / (table[j] - table[j - 1]) : 0.0;
            const float t = (float)(((double)(j - 1) + frac) / 1024.0 * D);

            // Normal needs an Rng object, so the stream is lent to one and written back. Without
            // the write-back the next Draw would repeat the values used for the size.
            Rng r{rng};
            const float g = (float)std::exp(0.45 * r.Normal());
            rng = r.s;
            Emission em;
            em.size = g;
            // The comparison is strict and Draw stays below 1, so an amount of 0 throws nothing
            // and 1 throws everything. The draw is used up in both cases.
            em.thrown = (double)Clamp01(controls.throwAmount) > Draw();
            if (em.thrown) {
                // Directions spread up to 0.95 rad to either side of straight up, starting within
                // 0.2 m of the middle of the floor.
                const double angle = (Draw() - 0.5) * 1.9 + 1.5707963;
                const double a = 0.5 + 0.7 * Draw();
                const double V0 = 7.0 * (1.0 - f) + 2.5 * f;
                em.x = 5.0f + (float)((Draw() - 0.5) * 0.4);
                em.vx = (float)(a * V0 * std::cos(angle));
                em.vy = (float)(a * V0 * std::sin(angle));
                // Flight time from 0.15 m up to the floor under drag.
                const double vt = std::pow((double)g, 0.25) * K;
                const double k = 9.81 / std::max(vt, 0.05);
                const double vy = em.vy;
                const double A = (vy + vt) / k;
                // Newton's method on the height 0.15 + A(1 - e^(-kT)) - vt T, the exact solution
                // of the drag law that Step integrates. The first guess is twice the flight time
                // without drag, with 2.943 = 2 * 9.81 * 0.15. For vy = 7 and vt = 9 it starts at
                // 2.90 s and settles near 1.21 s.
                double T = std::max(2.0 * (vy + std::sqrt(std::max(vy * vy + 2.943, 0.0))) / 9.81, 0.05);
                for (int it = 0; it < 30; it++) {
                    const double e = std::exp(-k * T);
                    const double d = (vy + vt) * e - vt;
                    // A slope near zero means the top of the arc, where the division below would
                    // throw the estimate far away.
                    if (std::fabs(d) < 1e-9)
                        break;
                    const double fT = A * (1.0 - e) + 0.15 - vt * T;
                    const double Tn = T - fT / d;
                    // The height curve also crosses zero at a negative time. Halving T instead of
                    // stepping to zero or below keeps the search on the landing.
                    const double next = Tn > 0.0 ? Tn : T / 2.0;
                    const double change = std::fabs(next - T);
                    T = next;
                    if (change < 1e-6)
                        break;
                }
                em.launch = (float)((double)t - std::clamp(T, 0.0, 8.0));
                em.height = 0.15f;
            } else {
                const float W = (float)(Draw() * 3.4 + 0.6);
                const float vt = std::max((float)std::pow((double)g, 0.25) * fallSpeed, 0.05f);
                // Limits the fall to 7.75 s so that the particle lands before Step removes it at
                // age 8. With vt = 0.4 a drawn height of 4 m becomes 3.1 m. Emit starts these
                // particles at their final speed, which is why the fall time is simply H / vt.
                const float H = std::min(7.75f * vt, W);
                em.launch = t - H / vt;
                em.height = H;
            }
            emissions.push_back(em);
        }
    }
    // Early landings can need launches before time 0. The clock therefore starts at minus the
    // longest such lead, and Contact drops the contacts that still fall before 0.
    float lead0 = 0.0f;
    for (const Emission& em : emissions)
        lead0 = std::max(lead0, -em.launch);
    lead = lead0;
    clock = -(double)lead;
    // Step walks the list with one index, so it must be in launch order. Stability keeps equal
    // launches in draw order, and with them the ids and the later draws.
    std::stable_sort(emissions.begin(), emissions.end(),
                     [](const Emission& a, const Emission& b) { return a.launch < b.launch; });
}

// Turns a planned emission into a live particle. Sway, phase and depth are drawn for both kinds,
// position and sideways speed only for dropped ones, so the number of draws depends on em.thrown.
void Sim::Emit(const Emission& em)
{
    const float f = floatness;
    Particle p;
    p.id = nextId++;
    p.heft = em.size * heftScale;
    p.size = em.size;
    const float vt = (float)std::pow((double)em.size, 0.25) * fallSpeed;
    p.fallSpeed = vt;
    p.swayFreq = (float)(Draw() * 1.4 + 0.4);
    p.swayPhase = (float)(Draw() * 6.2831853);
    // The power of 1.5 crowds depths towards the near end of the range 1.5 to 13.5.
    p.depth = (float)(std::pow(Draw(), 1.5) * 12.0 + 1.5);
    p.swayAmp = 0.9f * vt * f * f;
    if (em.thrown) {
        p.x = em.x;
        p.y = 0.15f;
        p.vx = em.vx;
        p.vy = em.vy;
        p.dropIn = 0.0f;
    } else {
        p.x = (float)(Draw() * 9.6 + 0.2);
        p.y = em.height;
        p.vx = (float)(f * vt * (Draw() - 0.5) * 0.3);
        p.vy = -vt;
        p.dropIn = std::min(0.4f * em.height / std::max(vt, 0.05f), 0.35f);
    }
    particles.push_back(p);
}

// Handles a particle that reached the floor during the current step: it logs the hit, then
// shatters, bounces or ends the particle. The clock must still hold the start of the step, which
// is why Step advances it last.
void Sim::Contact(Particle& p, float y0, float e, float fr, std::vector<Particle>& fragments)
{
    const float y1 = p.y;
    // Linear share of the step at which the path crossed the floor. From y0 = 0.01 to y1 = -0.01
    // it is 0.5, so the hit falls half a step after the clock.
    const float frac = y0 > y1 ? y0 / (y0 - y1) : 1.0f;
    const float hitTime = (float)((double)(std::clamp(frac, 0.0f, 1.0f) * kStep) + clock);
    const float speed = -p.vy;
    p.y = 0.0f;
    // Contacts slower than 0.12 m/s, before time 0 or beyond the cap leave no impact, but the
    // particle still goes on to bounce or break below.
    if (p.vy < -0.12f && hitTime >= 0.0f && impacts.size() < kMaxImpacts) {
        Impact im;
        im.time = hitTime;
        im.x = p.x;
        im.speed = speed;
        im.heft = p.heft;
        im.size = p.size;
        im.id = (uint32_t)p.id;
        im.parentId = (uint32_t)p.parentId;
        im.fragment = p.fragment;
        im.height = 0.0f;
        im.xEnd = p.x;
        im.depth = p.depth;
        impacts.push_back(im);
    }
    const float f = floatness;
    // Only original particles break, so fragments cannot multiply without end. At f = 0 the count
    // is 2 to 4. With e = 0.5, a landing at 8 m/s sends the pieces up at 1.6 to 4 m/s.
    if (!p.fragment && e > 0.04f && p.vy < -2.5f && f < 0.55f) {
        const long m = std::lround((Draw() + 0.5) * 2.0 * (1.0 - f)) + 1;
        for (long k = 0; k < m; k++) {
            Particle q;
            q.id = nextId++;
            const float size = (float)(Draw() * 0.25 + 0.2) * p.size;
            q.size = size;
            // Gives each piece the parent's ratio of heft to size.
            q.heft = p.heft * size / std::max(p.size, 1e-6f);
            q.fallSpeed = (float)std::pow((double)size, 0.25) * fallSpeed;
            q.vy = (float)(Draw() * 0.6 + 0.4) * (e * speed);
            q.vx = p.vx * 0.5f + (float)((Draw() - 0.5) * speed * 0.8);
            q.x = p.x;
            q.y = 0.001f;
            q.swayAmp = p.swayAmp;
            q.swayFreq = p.swayFreq;
            q.swayPhase = p.swayPhase;
            q.depth = p.depth;
            q.age = 0.0f;
            q.parentId = p.id;
            q.fragment = true;
            q.dropIn = 0.0f;
            // Collected apart because Step is still iterating over particles; growing that vector
            // here could invalidate its loop and the reference p.
            fragments.push_back(q);
        }
        p.alive = false;
    } else if (e > 0.0f) {
        // Each rebound keeps at most e, itself at most 0.9, of the landing speed. The 0.25 m/s
        // cutoff ends the series of ever smaller bounces.
        p.vy = (float)(Draw() * 0.15 + 0.85) * (e * speed);
        p.vx *= fr;
        if (p.vy < 0.25f)
            p.alive = false;
    } else {
        p.alive = false;
    }
}

void Sim::Step()
{
    const float dt = kStep;
    if (swarm) {
        clock += kStepD;
        while (releasedSwarm < swarmImpacts.size() && (double)swarmImpacts[releasedSwarm].time <= clock)
            impacts.push_back(swarmImpacts[releasedSwarm++]);
        return;
    }
    // A launch within the coming step is emitted now and moved by the full step. When the field is
    // full the emission is skipped, not postponed, and uses neither an id nor draws.
    while (nextEmission < emissions.size() && clock + (double)dt >= (double)emissions[nextEmission].launch) {
        if (particles.size() < kMaxLive)
            Emit(emissions[nextEmission]);
        nextEmission++;
    }
    const float f = floatness;
    // Floating material bounces less: a bounce of 0.8 at f = 0.5 gives 0.65 * 0.8 = 0.52, and fr
    // then becomes 0.756.
    const float e = std::clamp((1.0f - 0.7f * f) * controls.bounce, 0.0f, 0.9f);
    const float fr = 0.6f + 0.3f * e;
    m_fragments.clear();
    for (Particle& p : particles) {
        if (!p.alive)
            continue;
        p.age += dt;
        // Solid material does not sway: skip the sine (its product with a
        // zero amplitude is a zero, and a zero's sign reaches no result).
        const float sway = p.swayAmp == 0.0f ? 0.0f
                           : (float)std::sin((double)(p.age * p.swayFreq) * 6.2831853 + (double)p.swayPhase) *
                                 p.swayAmp;
        // Drag is scaled so that it balances gravity exactly at vy = -fallSpeed. The 0.05 floor
        // holds drag times step to about 0.41, so a step cannot reverse the velocity relative to
        // the air.
        const float kk = -9.81f / std::max(p.fallSpeed, 0.05f);
        const float ax = (p.vx - sway) * kk;
        const float ay = p.vy * kk - 9.81f;
        p.vx += ax * dt;
        p.vy += ay * dt;
        // Velocity has already been updated when the position moves, and the height before the
        // move is kept for Contact to interpolate the hit time.
        const float y0 = p.y;
        p.x += p.vx * dt;
        p.y += p.vy * dt;
        if (p.y <= 0.0f && p.vy < 0.0f)
            Contact(p, y0, e, fr, m_fragments);
        if (p.x < -0.5f || p.x > 10.5f || p.age > 8.0f)
            p.alive = false;
    }
    // The dead leave first so that their places are free for fragments. Fragments over the live
    // limit are dropped, and the rest make their first move in the next step.
    particles.erase(std::remove_if(particles.begin(), particles.end(), [](const Particle& p) { return !p.alive; }),
                    particles.end());
    for (const Particle& q : m_fragments)
        if (particles.size() < kMaxLive)
            particles.push_back(q);
    clock += kStepD;
}

void Sim::RunToEnd()
{
    if (swarm) {
        // The calls are already complete and in time order. Sharing releasedSwarm with Step means
        // a run that was partly stepped neither repeats nor loses a call.
        for (; releasedSwarm < swarmImpacts.size(); releasedSwarm++)
            impacts.push_back(swarmImpacts[releasedSwarm]);
        clock = std::max(clock, (double)controls.duration);
        return;
    }
    const float end = controls.duration + 5.0f;
    while (nextEmission < emissions.size() || !particles.empty()) {
        if (clock > (double)end)
            break;
        Step();
    }
}

// Multiplies a 0.25 s fade at birth and death by how far the density, relative to its peak,
// exceeds the creature's threshold. At 0.1 s after birth, a relative density of 0.53 against a
// threshold of 0.5 gives 0.4 * 0.5 = 0.2.
float Sim::Presence(const Creature& c, double t) const
{
    if (t < c.birth || t > c.death || peakDensity <= 0.0)
        return 0.0f;
    const double D = std::max((double)controls.duration, 0.01);
    double dn = DensityAt(controls.density, t / D) / peakDensity;
    // Past the event's end the last density fades out over 0.35 s.
    if (t > D) {
        const std::vector<float>& d = controls.density;
        const double last = d.empty() ? 1.0 : d.back();
        dn = last / peakDensity * std::max(0.0, 1.0 - (t - D) / 0.35);
    }
    const double r = std::min((dn - c.threshold) / 0.06, 1.0);
    const double edge = 4.0 * std::min((double)c.death - t, t - (double)c.birth);
    return (float)std::max(0.0, std::min(edge, 1.0) * std::max(r, 0.0));
}

// Plans the swarm in two passes: creatures with their lives and motion from the run's stream, then
// their calls from a second generator. The result is sorted by time for Step and RunToEnd to
// release. The early returns leave a silent swarm with the clock at 0.
void Sim::BuildSwarm()
{
    const double rate = std::max(std::min((double)controls.maxRate, 1000.0), 0.0);
    // Equals 80 to the power of life, so it runs from 1 to 80 call periods. Below 1.5 a creature
    // lives for one period and calls at most once.
    const double lifeF = std::exp((double)Clamp01(controls.life) * 4.382026634673881);
    double peak = 0.0;
    if (controls.density.empty())
        peak = 1.0;
    else
        for (int i = 0; i <= 512; i++)
            peak = std::max(peak, DensityAt(controls.density, i / 512.0));
    peakDensity = peak;
    clock = 0.0;
    // Written as negated comparisons so that a NaN rate also returns here.
    if (!(peakDensity > 1e-6) || !(rate > 0.0))
        return;

    const float f = floatness;
    const float L = std::isnan(controls.length) ? 0.02f : std::clamp(controls.length, 0.02f, 4.0f);
    const float P = (float)((double)L * 1.5 + 0.1);
    const float span = (float)(lifeF * (double)P);
    const double D = std::max((double)controls.duration, 0.01);
    const float Dspan = (float)D + span;
    // Chosen so that about peakDensity * rate * P creatures live at once, each calling about once
    // per P. With peak 1, rate 10, P = 1, span = 1 and D = 9 this gives 100 creatures over a 10 s
    // window.
    const double Nd = peakDensity * rate * (double)P * (double)Dspan / (double)span;
    const long N = std::isfinite(Nd) ? std::lround(std::min(Nd, 1e9)) : 0;
    if (N <= 0)
        return;
    const size_t count = std::min((size_t)N, kMaxCreatures);

    float s = controls.speed;
    if (!std::isfinite(s))
        s = 0.5f;
    s = Clamp01(s);
    const float q = std::pow(5.866666793823242f, s) * 0.1875f;
    const float q2 = q > 1.0f ? std::sqrt(q) : q;
    const float driftBase = std::min(10.0f / std::max(L, 0.3f), 8.0f) * q * f * f;
    const float S = f * f * (3.0f - 2.0f * f);

    Rng r{rng};
    creatures.reserve(count);
    float longest = 0.0f;
    for (size_t i = 0; i < count; i++) {
        Creature c;
        c.id = nextId++;
        // One birth falls in each of count equal slices of the window. It opens one span before
        // time 0, so the field is already populated when the event begins.
        c.birth = (float)(((r.Next() + (double)i) / (double)count) * (D + (double)span) - (double)span);
        float life = P;
        if (lifeF >= 1.5)
            life = (float)(r.Next() * 0.6 + 0.7) * span;
        c.death = c.birth + life;
        const double a = r.Next(), b = r.Next(), cc = r.Next(), d = r.Next();
        const double Ra = a < 1e-12 ? kClampedRadius : std::sqrt(-2.0 * std::log(a));
        const double Rc = cc < 1e-12 ? kClampedRadius : std::sqrt(-2.0 * std::log(cc));
        c.size = (float)std::exp(0.45 * Ra * std::cos(kTwoPi * b));
        c.loudness = (float)std::exp(0.35 * Rc * std::cos(kTwoPi * d));
        const double e = r.Next(), f2 = r.Next(), g = r.Next(), h = r.Next();
        // Speeds above 10 are bent smoothly towards a limit of 16 instead of being cut off; 10.56
        // becomes about 10.558.
        float v = (float)(g * 0.6 + 0.6) * driftBase;
        if (v > 10.0f)
            v = 10.0f + 6.0f * std::tanh((v - 10.0f) / 6.0f);
        else
            v = std::max(v, 0.0f);
        if (h < 0.5)
            v = -v;
        c.drift = v;
        c.height0 = (float)(e * 0.25) * (1.0f - S) + (float)(f2 * 3.0 + 0.6) * S;
        const double w1 = r.Next(), w2 = r.Next(), w3 = r.Next(), w4 = r.Next(), w5 = r.Next(), w6 = r.Next(),
                     w7 = r.Next();
        c.swayAmp = (float)(w1 + 0.2) * f;
        c.swayRate = (float)(((double)f + 0.5) * (w2 * 0.27 + 0.08) * 6.2831853) * q2;
        c.swayPhase = (float)(w3 * 6.2831853);
        c.bobAmp = (float)(w4 * 0.4 + 0.1) * f;
        c.bobRate = (float)((w5 * 0.4 + 0.15) * 6.2831853) * q2;
        c.bobPhase = (float)(w6 * 6.2831853);
        c.x0 = (float)(w7 * 9.0 + 0.5);
        // Moves the start back by half the distance drifted during the call, so that the call's
        // middle lies at the drawn position.
        if (lifeF < 1.5)
            c.x0 += v * (-L) * 0.5f;
        c.depth = (float)(std::pow(r.Next(), 1.5) * 12.0 + 1.5);
        // The share of the peak density needed before this creature calls. Thresholds are uniform,
        // so at 30 percent of the peak about 30 percent of the creatures are active.
        c.threshold = (float)r.Next();
        longest = std::max(longest, c.death - c.birth);
        creatures.push_back(c);
    }
    rng = r.s;
    maxLife = longest;
    std::stable_sort(creatures.begin(), creatures.end(),
                     [](const Creature& a, const Creature& b) { return a.birth < b.birth; });

    // Calls, with their own generator so the creatures' draws stay apart.
    Rng gs = Rng::Mix64(((uint64_t)controls.seed * 0x9e3779b1ull) ^ 0x5157a6bull);
    const double rh = Clamp01(controls.rhythm);
    const double sigma = 0.25 * (1.0 - rh) + 0.03;
    // Reflects a path between walls at 0.2 and 9.8; callers subtract the 0.2 beforehand. Position
    // 11 arrives as 10.8, folds to 8.4 and returns 8.6, as far inside the wall as it was outside.
    auto fold = [](float x) {
        float m = std::fmod(x, 19.2f);
        if (m < 0.0f)
            m += 19.2f;
        if (m > 9.6f)
            m = 19.2f - m;
        return m + 0.2f;
    };
    bool full = false;
    for (const Creature& c : creatures) {
        if (full)
            break;
        const float per = (float)std::exp(sigma * gs.NormalClamped()) * P;
        double t = c.birth;
        if (lifeF >= 1.5)
            t = (double)c.birth + (double)per * gs.Next();
        if ((double)c.death < t)
            continue;
        for (int k = 0; k < kMaxCallTimes; k++) {
            const double dens = DensityAt(controls.density, t / D);
            // A silent moment is skipped but time still advances, so a creature can resume when
            // the density returns. The loudness draw below happens only for calls that sound, so
            // the density curve also affects later draws.
            if (t >= 0.0 && t < D && dens > (double)c.threshold * peakDensity) {
                const float ageS = (float)(t - (double)c.birth);
                const float ageE = (float)(t + (double)L - (double)c.birth);
                const float xS = c.x0 + c.drift * ageS + c.swayAmp * std::sin(ageS * c.swayRate + c.swayPhase) - 0.2f;
                const float xE = c.x0 + c.drift * ageE + c.swayAmp * std::sin(ageE * c.swayRate + c.swayPhase) - 0.2f;
                Impact im;
                im.time = (float)t;
                im.x = fold(xS);
                im.speed = (float)(gs.Next() * 0.16 + 0.92) * c.loudness;
                im.heft = 1.0f;
                im.size = c.size;
                im.id = (uint32_t)c.id;
                im.parentId = 0;
                im.fragment = false;
                im.height = std::max(0.0f, std::sin(c.bobRate * ageS + c.bobPhase) * c.bobAmp + c.height0);
                im.xEnd = fold(xE);
                im.depth = c.depth;
                swarmImpacts.push_back(im);
                // Creatures are visited in order of birth, so reaching the cap loses the calls of
                // those born later.
                if (swarmImpacts.size() >= kMaxImpacts) {
                    full = true;
                    break;
                }
            }
            if (lifeF < 1.5)
                break;
            const double jit = 1.0 + 0.01 * gs.NormalClamped();
            const double u3 = std::max(gs.Next(), 1e-9);
            // Mixes a steady beat with exponential gaps. Rhythm 1 gives about one period with 1
            // percent jitter, rhythm 0 purely random gaps with a minimum of 0.25. At rhythm 0.5,
            // u3 = 0.5 and no jitter the gap is 0.5 + 0.347 = 0.847 periods.
            const double step = std::max(jit * rh - std::log(u3) * (1.0 - rh), 0.25) * (double)per;
            t += step;
            if (!(t <= (double)c.death))
                break;
        }
    }
    std::stable_sort(swarmImpacts.begin(), swarmImpacts.end(),
                     [](const Impact& a, const Impact& b) { return a.time < b.time; });
}

} // namespace Scatter

// Brings an event's settings into the ranges the simulation expects. maxRate keeps its default of
// 1000, so a density of 1 stands for 1000 emissions per second.
Scatter::Controls Engine::ScatterControlsOf(const SyncEvent& ev, float meanWeight)
{
    using Scatter::Clamp01;
    Scatter::Controls c;
    // A length that is not a number, or infinite, would make the density
    // table meaningless; such an event simulates as empty.
    c.duration = std::isfinite(ev.duration) && ev.duration > 0.0f ? ev.duration : 0.0f;
    c.meanWeight = meanWeight;
    c.swarm = ev.scatterVoice == 1 ? 1 : 0;
    c.floatAmount = Clamp01(ev.scatterVoice == 1 ? ev.scatterSwarmFloat : ev.scatterFloat);
    c.throwAmount = Clamp01(ev.scatterThrow);
    // NaN is tested first because std::clamp would pass it through.
    c.bounce = std::isnan(ev.scatterBounce) ? 0.0f : std::clamp(ev.scatterBounce, 0.0f, 0.9f);
    c.rhythm = Clamp01(ev.scatterRhythm);
    c.life = Clamp01(ev.scatterLife);
    c.speed = Clamp01(ev.scatterSpeed);
    c.length = std::isnan(ev.scatterLength) ? 0.02f : std::clamp(ev.scatterLength, 0.02f, 4.0f);
    c.pitchRange = Clamp01(ev.pitchVariation) * 24.0f;
    c.seed = ev.scatterSeed;
    c.stereoWidth = 1.0f;
    c.density.resize(256);
    for (size_t i = 0; i < 256; i++) {
        // Exponential curve from 0 to 1: intensity 0.5 gives (9 - 1) * 0.0125 = 0.1, or 100 per
        // second, and intensity 1 gives 1000.
        const float x = Clamp01(ev.intensity[i] * ev.intensityScale);
        c.density[i] = (std::pow(81.0f, x) - 1.0f) * 12.5f / 1000.0f;
    }
    return c;
}
