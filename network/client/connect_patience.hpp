// Whether a refused connect of the clients broker's requests is tried again.
//
// A partition's thread serves many sessions, so its requests connect once. A
// thread that serves nobody else meanwhile (the start-up's configuration
// fetch and join) marks itself patient for a while: its connects are tried
// twice, one second apart, so that a peer started a moment later is reached.
#pragma once

namespace kel::network {

// Marks the calling thread patient while the object lives.
class patient_connects {
public:
    patient_connects();
    ~patient_connects();

    patient_connects(const patient_connects&) = delete;
    patient_connects& operator=(const patient_connects&) = delete;

private:
    const bool was_patient_;
};

// Whether the calling thread is marked patient.
bool connects_patiently() noexcept;

}  // namespace kel::network
