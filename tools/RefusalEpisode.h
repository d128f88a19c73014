// Connections refused at a server's cap, logged once per episode: when the
// first one is refused, and when one is taken again, with how many were
// refused in between.
#ifndef REFUSALEPISODE_H
#define REFUSALEPISODE_H

class CRefusalEpisode {
public:
    // One connection refused; true when it opens an episode.
    bool bRefused()
    {
        ++m_uRefused;
        const bool bFirst = !m_bOpen;
        m_bOpen = true;
        return bFirst;
    }
    // One connection taken; the number refused in the episode this ends, 0
    // when none was open.
    unsigned uTaken()
    {
        const unsigned uRefused = m_uRefused;
        m_bOpen = false;
        m_uRefused = 0;
        return uRefused;
    }

private:
    bool m_bOpen = false;
    unsigned m_uRefused = 0;
};

#endif
