#include "model-server/heads/heads.hpp"

#include <cblas.h>

#include <cmath>

namespace qx11::orn {

void towerEmbed(const OrnTower& tower, const float* input, std::vector<float>& out) {
  std::vector<float> h(tower.hidden, 0.0f);
  cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(tower.hidden), static_cast<int>(tower.in), 1.0f, tower.w1,
              static_cast<int>(tower.in), input, 1, 0.0f, h.data(), 1);
  for (uint32_t i = 0; i < tower.hidden; ++i) {
    const float x = h[i] + tower.b1[i];
    h[i] = x / (1.0f + std::exp(-x));
  }
  out.assign(tower.out, 0.0f);
  if (tower.out > 0) {
    cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(tower.out), static_cast<int>(tower.hidden), 1.0f,
                tower.w2, static_cast<int>(tower.hidden), h.data(), 1, 0.0f, out.data(), 1);
  }
  double s = 0;
  for (uint32_t j = 0; j < tower.out; ++j) {
    out[j] += tower.b2[j];
    s += static_cast<double>(out[j]) * static_cast<double>(out[j]);
  }
  if (!(std::isfinite(s) && s > 0)) throw OrnNumericError("tower output collapsed to a zero vector");
  const float k = static_cast<float>(1.0 / std::sqrt(s));
  for (float& v : out) v *= k;
}

void softmaxInPlace(const std::vector<float>& scores, std::vector<double>& p) {
  p.assign(scores.size(), 0.0);
  if (scores.empty()) throw OrnNumericError("softmax numerics invalid");
  float m = scores[0];
  for (float s : scores) {
    if (s > m) m = s;
  }
  double sum = 0;
  for (size_t i = 0; i < scores.size(); ++i) {
    p[i] = std::exp(static_cast<double>(scores[i]) - static_cast<double>(m));
    sum += p[i];
  }
  if (!(std::isfinite(sum) && sum > 0)) throw OrnNumericError("softmax numerics invalid");
  for (double& v : p) {
    v /= sum;
    if (!std::isfinite(v)) throw OrnNumericError("softmax probability is not finite");
  }
}

void fastHeadProbs(const OrnFastHead& head, const float* state, uint32_t dim, std::vector<float>& logits,
                   std::vector<double>& probabilities) {
  logits.assign(head.classes, 0.0f);
  cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(head.classes), static_cast<int>(dim), 1.0f, head.w,
              static_cast<int>(dim), state, 1, 0.0f, logits.data(), 1);
  if (head.b != nullptr) {
    for (uint32_t c = 0; c < head.classes; ++c) logits[c] += head.b[c];
  }
  const float t = 1.0f / head.temperature;
  for (float& v : logits) v *= t;
  softmaxInPlace(logits, probabilities);
}

boost::json::object fastHeadJson(const OrnPack& pack, const std::vector<std::vector<double>>& probabilities) {
  boost::json::object all;
  for (size_t h = 0; h < pack.heads.size() && h < probabilities.size(); ++h) {
    const OrnFastHead& head = pack.heads[h];
    const std::vector<double>& p = probabilities[h];
    size_t best = 0;
    for (size_t c = 1; c < p.size(); ++c) {
      if (p[c] > p[best]) best = c;
    }
    boost::json::array labels;
    boost::json::object byLabel;
    for (size_t c = 0; c < head.labels.size(); ++c) {
      labels.emplace_back(head.labels[c]);
      byLabel[head.labels[c]] = c < p.size() ? p[c] : 0.0;
    }
    boost::json::object o;
    o["name"] = head.name;
    o["labels"] = std::move(labels);
    o["label"] = head.labels.empty() ? std::string() : head.labels[best];
    o["probability"] = p.empty() ? 0.0 : p[best];
    o["probabilities"] = std::move(byLabel);
    o["temperature"] = static_cast<double>(head.temperature);
    all[head.name] = std::move(o);
  }
  return all;
}

}  // namespace qx11::orn
