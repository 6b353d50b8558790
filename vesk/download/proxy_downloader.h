// The downloader that hands every transfer to the host application.
#pragma once

#include <oc/mutex.h>
#include <oc/sync.h>
#include <oc/thread.h>
#include <vesk/instance_params.h>
#include "download/downloader.h"

// Hands every request to the host's download callbacks. A timer thread of its own runs the queue's
// periodic work, so that a request held back while every node was busy is tried again.
class veskProxyDownloader : public veskDownloader {
public:
    veskProxyDownloader(veskInstance* host, veskDownloadQueue* queue, const veskInstanceParams& params);
    ~veskProxyDownloader() override;
    bool Initialize();

    void DownloadAsync(const char* url, veskCdnDownloadRequest* request) override;
    void CancelDownload(veskCdnDownloadRequest* request) override;
    void CancelAllDownloads() override;

private:
    static bool OnContentThunk(void* request, void* data, uint32_t size);
    static void OnCompleteThunk(void* request, int result);
    static void* TimerThread(void* self);

    veskInstance* m_host;  // what the host's callbacks receive
    veskDownloadQueue* m_queue;
    veskProxyDownloadCallback m_download;
    veskProxyCancelCallback m_cancel;
    veskProxyCancelAllCallback m_cancelAll;
    void* m_context;
    ocThread m_timer;
    ocMutex m_timerMutex;
    ocConditionVariable m_timerWake;
    bool m_stopping = false;
};

