/*
 * Measures how the colour stage behaves around a mode change and how many samples it delays a
 * sine, feeding it 512-sample blocks in place. Results are printed and nothing is asserted, so the
 * figures have to be read.
 */
#include "engine/ColourStage.h"
#include "support/EngineSignals.h"
#include <gtest/gtest.h>
#include <cstdio>
using krvtest::Stereo;
static Stereo run(const Stereo& in, int switchAt, int m1, int m2, double rate=48000) {
  lm::ColourStage st; st.prepare(rate, 512); Stereo out = in;
  // The mode is chosen by a block's first sample, so a change lands on a block boundary; switchAt
  // 0 gives m2 throughout.
  for (int s = 0; s < in.size(); s += 512) { int n = std::min(512, in.size()-s); float* ch[2]={out.left.data()+s,out.right.data()+s};
    st.process(ch, 2, n, s < switchAt ? m1 : m2, 3.0f);} return out; }
TEST(Probe, Switch) {
  double rate = 48000; int n = 48000*3; auto in = krvtest::programme(rate, n, 21);
  int sw = 512*40;
  for (auto [a,b] : std::vector<std::pair<int,int>>{{1,2},{0,2},{2,1},{2,0},{0,1},{1,0}}) {
    // The reference runs in mode b from the first sample, so any difference after sw is left over
    // from mode a.
    auto x = run(in, sw, a, b); auto ref = run(in, 0, b, b);
    int last = -1; double maxd = 0, d10 = 0, d100=0, d500=0;
    for (int j = sw; j < n; ++j) { double d = std::fabs(x.left[j]-ref.left[j]); if (d>0) last = j; maxd = std::max(maxd,d);
      // Offsets are samples at 48 kHz: 480 is 10 ms, so they must change with rate.
      if (j > sw+480) d10 = std::max(d10,d); if (j>sw+4800) d100=std::max(d100,d); if (j > sw+24000) d500=std::max(d500,d);}
    printf("%d->%d: last diff at +%d, max %.3g, after10ms %.3g after100ms %.3g after500ms %.3g; first out %.5f ref %.5f prev %.5f\n", a,b,last<0?-1:last-sw,maxd,d10,d100,d500,x.left[sw],ref.left[sw],x.left[sw-1]);
  }
}
TEST(Probe, Lag) {
  for (double rate : {48000.0, 44100.0, 96000.0}) for (double hz : {1000.0, 100.0, 10000.0}) for (int mode : {1,2}) {
    int n = rate; Stereo in(n); in.left = krvtest::sine(rate, n, hz, 0.01);
    lm::ColourStage st; st.prepare(rate, 512); Stereo out = in;
    for (int s = 0; s < n; s += 512) { int m = std::min(512, n-s); float* ch[2]={out.left.data()+s,out.right.data()+s}; st.process(ch,1,m,mode,3.0f);}
    // Starting at n/2 skips the settling and keeps j-lag in range. At 48 kHz a 10 kHz sine repeats
    // every 4.8 samples, so lags five apart score nearly alike.
    int best=-1; double be=1e9; for (int lag=50; lag<=72; ++lag){double e=0; for(int j=n/2;j<n;++j) e+=std::pow(out.left[j]-in.left[j-lag],2); if(e<be){be=e;best=lag;}}
    printf("rate %g hz %g mode %d best %d err %.3g\n", rate, hz, mode, best, std::sqrt(be/(n/2)));
  }
}
