// A still of a video's first moments to show before it plays: made once per URL and page, shared
// while it is being made.
const posters = new Map<string, Promise<string | null>>();

const SEEK_SECONDS = 0.12;
const MAX_SIDE = 720;
const TIMEOUT_MS = 4000;

function makePoster(url: string): Promise<string | null> {
  return new Promise((resolve) => {
    const video = document.createElement("video");
    let settled = false;
    const finish = (poster: string | null) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      video.removeAttribute("src");
      video.load();
      resolve(poster);
    };
    const timer = setTimeout(() => finish(null), TIMEOUT_MS);
    video.muted = true;
    video.playsInline = true;
    video.preload = "auto";
    video.addEventListener("error", () => finish(null));
    video.addEventListener("loadeddata", () => {
      const duration = video.duration;
      if (Number.isFinite(duration) && duration > SEEK_SECONDS) video.currentTime = Math.min(SEEK_SECONDS, duration / 2);
      else draw();
    });
    video.addEventListener("seeked", () => draw());
    function draw() {
      const width = video.videoWidth;
      const height = video.videoHeight;
      if (!width || !height) return finish(null);
      const scale = Math.min(1, MAX_SIDE / Math.max(width, height));
      const canvas = document.createElement("canvas");
      canvas.width = Math.max(1, Math.round(width * scale));
      canvas.height = Math.max(1, Math.round(height * scale));
      const context = canvas.getContext("2d");
      if (!context) return finish(null);
      try {
        context.drawImage(video, 0, 0, canvas.width, canvas.height);
        finish(canvas.toDataURL("image/jpeg", 0.84));
      } catch {
        finish(null);
      }
    }
    video.src = url;
  });
}

export function videoPoster(url: string): Promise<string | null> {
  let poster = posters.get(url);
  if (!poster) {
    poster = makePoster(url);
    posters.set(url, poster);
  }
  return poster;
}
