// Connections refused or closed by a server, logged once per episode: a
// line when the first one opens an episode, and one with how many there
// were when it ends. An episode of refusals at a cap ends when a
// connection is taken again (uTaken); one of refusals that nothing the
// server does can end ends after a quiet time without any (llQuietEndMs).
#ifndef REFUSALEPISODE_H
#define REFUSALEPISODE_H

#include <cstdint>

class CRefusalEpisode {
public:
    // One connection refused at llNowMs; true when it opens an episode.
    bool bRefused(int64_t llNowMs = 0)
    {
        ++m_uRefused;
        m_llLastMs = llNowMs;
        const bool bFirst = !m_bOpen;
        m_bOpen = true;
        return bFirst;
    }
    // Ends the episode: the number refused in it, 0 when none was open.
    unsigned uTaken()
    {
        const unsigned uRefused = m_uRefused;
        m_bOpen = false;
        m_uRefused = 0;
        return uRefused;
    }
    // When the open episode has been quiet for llQuietMs, or -1 when none is open.
    int64_t llQuietEndMs(int64_t llQuietMs) const { return m_bOpen ? m_llLastMs + llQuietMs : -1; }

private:
    bool m_bOpen = false;
    unsigned m_uRefused = 0;
    int64_t m_llLastMs = 0;
};

#endif
