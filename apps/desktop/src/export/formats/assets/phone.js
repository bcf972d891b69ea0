// Drives the toolbar and the image viewer. The times stay as the page was written: each names its
// instant with seconds and the zone's abbreviation, which the reader's browser must not change.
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

document.querySelectorAll('[data-lightbox-src]').forEach((element) => {
  element.addEventListener('click', (event) => {
    event.preventDefault();
    openLightbox(element.getAttribute('data-lightbox-src'));
  });
});

document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape') closeLightbox();
});
