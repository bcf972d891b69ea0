// Re-renders every timestamp in the reader's browser with the report's locale and time zone
// (reportLocale and reportTimeZone are set just above), and drives the toolbar and the image
// viewer. Where this does not run, the times written with the page stay.
function makeFormatters() {
  try {
    const dateOptions = { timeZone: reportTimeZone, month: 'short', day: 'numeric', year: 'numeric' };
    const timeOptions = { timeZone: reportTimeZone, hour: '2-digit', minute: '2-digit', hour12: false, hourCycle: 'h23' };
    return {
      date: new Intl.DateTimeFormat(reportLocale, dateOptions),
      day: new Intl.DateTimeFormat(reportLocale, dateOptions),
      datetime: new Intl.DateTimeFormat(reportLocale, Object.assign({}, dateOptions, timeOptions)),
      time: new Intl.DateTimeFormat(reportLocale, timeOptions),
      time12: new Intl.DateTimeFormat(reportLocale, timeOptions),
    };
  } catch (error) {
    return {};
  }
}

const formatters = makeFormatters();

function formatTimeWithZone(date) {
  const time = new Intl.DateTimeFormat(reportLocale, {
    timeZone: reportTimeZone,
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hour12: false,
    hourCycle: 'h23',
  }).format(date);
  const zone = new Intl.DateTimeFormat('en-US', { timeZone: reportTimeZone, timeZoneName: 'short' })
    .formatToParts(date)
    .find((part) => part.type === 'timeZoneName');
  return zone ? time + ' (' + zone.value + ')' : time;
}

function renderTimestamps() {
  document.querySelectorAll('[data-utc-ms][data-ts-kind]').forEach((element) => {
    const raw = Number(element.getAttribute('data-utc-ms'));
    const kind = element.getAttribute('data-ts-kind') || '';
    if (!Number.isFinite(raw) || kind === '' || kind === 'iso') return;
    try {
      const date = new Date(raw);
      if (kind === 'time-with-zone') {
        element.textContent = formatTimeWithZone(date);
      } else if (Object.prototype.hasOwnProperty.call(formatters, kind)) {
        element.textContent = formatters[kind].format(date);
      }
    } catch (error) {
      // A time the browser cannot show keeps the text written with the page.
    }
  });
}

function toggleHeader() {
  const header = document.getElementById('report-header');
  const button = document.getElementById('btn-header');
  if (header) header.classList.toggle('hidden');
  if (button) button.classList.toggle('active');
}

function openLightbox(src) {
  const image = document.getElementById('lightbox-img');
  const viewer = document.getElementById('lightbox');
  if (!image || !viewer || !src) return;
  image.setAttribute('src', src);
  viewer.classList.add('active');
}

function closeLightbox() {
  const viewer = document.getElementById('lightbox');
  if (viewer) viewer.classList.remove('active');
}

renderTimestamps();

document.querySelectorAll('[data-lightbox-src]').forEach((element) => {
  element.addEventListener('click', (event) => {
    event.preventDefault();
    openLightbox(element.getAttribute('data-lightbox-src'));
  });
});

document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape') closeLightbox();
});
