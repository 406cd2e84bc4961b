// OHIF viewer configuration (app-config.js) for a DICOM store in the Google Cloud Healthcare API
// reached through dicomweb-relay. The viewer is served from https://viewer.example.org and the
// relay from https://dicom-relay.example.org: replace both host names with yours, and list the
// viewer's origin in the relay's allowed_origins.
//
// Every data-source setting below is one the store offers, and tests/browser/relay.test.mjs runs
// this file in a page and exercises each of them through the relay. Left out on purpose:
// WADO-URI (the store has none), rejection of series (the store has no reject) and server-side
// rendered thumbnails. Bulk data (encapsulated PDFs, video, waveforms, large values) is read
// through its BulkDataURIs, which the relay rewrites from the store's address to its own.
window.config = {
  routerBasename: '/',
  // The viewer's built-in extensions and modes only.
  extensions: [],
  modes: [],
  showStudyList: true,
  defaultDataSourceName: 'relay',
  dataSources: [
    {
      namespace: '@ohif/extension-default.dataSourcesModule.dicomweb',
      sourceName: 'relay',
      configuration: {
        friendlyName: 'DICOM store via dicomweb-relay',
        name: 'relay',
        // Searches (QIDO-RS); retrieval and storing (WADO-RS, STOW-RS). The relay adds the
        // Google token: the viewer sends no credentials.
        qidoRoot: 'https://dicom-relay.example.org/dicomWeb',
        wadoRoot: 'https://dicom-relay.example.org/dicomWeb',
        qidoSupportsIncludeField: true,
        supportsFuzzyMatching: true,
        supportsWildcard: false,
        imageRendering: 'wadors',
        thumbnailRendering: 'wadors',
        enableStudyLazyLoad: true,
        // Storing needs roles/healthcare.dicomEditor for the relay's service account.
        dicomUploadEnabled: true,
        supportsReject: false,
        // Open bulk data by its BulkDataURI. The store writes absolute URIs and the relay puts
        // them on its own address (google.rewrite_store_urls, on by default; behind a proxy set
        // server.public_base_url), so no prefix or transform of the URIs is needed.
        bulkDataURI: { enabled: true },
      },
    },
  ],
};
